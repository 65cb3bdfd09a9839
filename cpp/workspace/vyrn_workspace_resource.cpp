// What a workspace holds: sharing a library file or a send task into it (with the content references that keep the
// shared bytes alive), listing and removing its resources, and taking a user out of its members.
#include "workspace/vyrn_workspace_internal.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_sql_forms.h"
#include "preview/vyrn_preview_service.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_content_access.h"
#include "task/vyrn_lifecycle.h"
#include "upload/vyrn_upload_hash.h"

#include <QDateTime>
#include <QJsonArray>
#include <QUuid>

#include <limits>

using workspace_detail::runStatement;

namespace
{

const char* const kStatusSql = "SELECT status FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1";
// NULL storage keys and content objects are turned into '' and 0, which checkLibraryFile refuses
// as unavailable content. A deleted file matches no row and is reported as not found.
const char* const kLibraryFileSql =
    "SELECT owner_user_id, COALESCE(storage_key,''), status, COALESCE(content_object_id,0) FROM file_library "
    "WHERE tenant_id=? AND file_id=? AND status<>'deleted' LIMIT 1";
// checkTaskParty reads these columns by position. The tenant is part of the condition, so a task
// id of another tenant finds nothing.
const char* const kTaskSql = "SELECT id, creator_user_id, COALESCE(src_user,''), COALESCE(dst_user,''), "
                             "COALESCE(src_node,''), COALESCE(dst_node,'') FROM task WHERE tenant_id=? AND task_id=? "
                             "LIMIT 1";
// The task key in the condition proves that the file belongs to the task; a file id alone is not
// enough.
const char* const kTaskFileSql = "SELECT id FROM task_file WHERE task_pk=? AND file_id=? LIMIT 1";
const char* const kTaskFilesSql = "SELECT id FROM task_file WHERE task_pk=? ORDER BY id";
// RETURNING hands back the new row id, which the content references need for their keys.
const char* const kInsertResourceSql =
    "INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, resource_type, task_id, file_id, "
    "permission_mode, created_by, created_at) VALUES(?,?,?,?,?,?,?,?,?) RETURNING id";
// Needs a unique index on content object, type and key. A row that already exists is made active
// again and loses its revocation time and reason, so it protects the content like a new one.
const char* const kReferenceConflict =
    " ON CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET active=1, revoked_at=NULL, "
    "revoke_reason=NULL, owner_user_id=excluded.owner_user_id, policy_snapshot_json=excluded.policy_snapshot_json, "
    "updated_at=excluded.updated_at";
// Concatenated once at start-up and kept for the whole run, so the pointer from constData stays
// valid for the statements.
const QByteArray kLibraryReferenceSql =
    QByteArray("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
               "reference_key, owner_user_id, active, created_at, updated_at, policy_snapshot_json) "
               "VALUES(?,?,?,?,'group',?,?,1,?,?,?)") +
    kReferenceConflict;
// One statement writes a reference for each file of the task that has a content object. The file's
// row id is appended to the reference id, as in CR…:15, because one bound id has to serve several
// rows. An empty file id selects all files, any other just that file.
const QByteArray kTaskReferenceSql =
    QByteArray("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
               "reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, "
               "policy_snapshot_json) SELECT ? || ':' || f.id, f.content_object_id, t.corp_id, t.tenant_id, 'group', "
               "? || f.file_id, ?, t.id, f.id, 1, ?, ?, ? FROM task t JOIN task_file f ON f.task_pk=t.id "
               "WHERE t.tenant_id=? AND t.task_id=? AND f.content_object_id IS NOT NULL AND f.content_object_id>0 "
               "AND (?='' OR f.file_id=?)") +
    kReferenceConflict;
const char* const kResourceCountSql =
    "SELECT COUNT(*) FROM project_workspace_resource WHERE tenant_id=? AND workspace_id=?";
// The type test belongs to the join, so task resources stay in the list with NULL library columns.
// The id as second sort key keeps the order fixed among resources created at the same time, so
// rows do not change pages.
const char* const kResourcePageSql =
    "SELECT r.id, r.resource_type, r.task_id, r.file_id, r.permission_mode, r.created_by, r.created_at, l.name, "
    "l.size, l.sha256, l.owner_username FROM project_workspace_resource r LEFT JOIN file_library l ON "
    "r.resource_type='libraryFile' AND l.tenant_id=r.tenant_id AND l.file_id=r.file_id "
    "WHERE r.tenant_id=? AND r.workspace_id=? ORDER BY r.created_at DESC, r.id DESC LIMIT ? OFFSET ?";
// Tenant and workspace are tested along with the id, so the id of a resource in another workspace
// deletes nothing.
const char* const kDeleteResourceSql =
    "DELETE FROM project_workspace_resource WHERE id=? AND tenant_id=? AND workspace_id=?";
// The exact prefix compare decides; the range lets the (tenant, type, key) index find the candidates.
const char* const kRevokeReferencesSql =
    "UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
    "revoke_reason=COALESCE(revoke_reason, 'workspace_resource_removed'), updated_at=? WHERE tenant_id=? AND "
    "reference_type='group' AND active=1 AND reference_key>=? AND reference_key<? AND "
    "substr(reference_key, 1, length(?))=?";

// Turns the NULL columns of the left join and of unused task or file ids into an empty text.
QString str(const QSqlQuery& q, int i)
{
    return q.value(i).isNull() ? QString() : q.value(i).toString();
}

// An empty id is stored as NULL and not as ''. A library share has no task id, and a share of a
// whole task has no file id.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// The type is placed into the JSON without escaping, so only plain literals may be passed, as the
// two calls below do.
QString snapshotText(const char* resourceType)
{
    return QStringLiteral("{\"source\":\"workspace\",\"resourceType\":\"%1\"}").arg(QLatin1String(resourceType));
}

// "not_found" (404), the lookup failure (500) or the state error (409) of a workspace that is not active.
bool requireActiveWorkspace(WorkspaceStatements& statements, qint64 tenantId, const QString& workspaceId, QString* err,
                            int* status)
{
    QString dbErr;
    QSqlQuery* q = runStatement(statements, kStatusSql, {tenantId, workspaceId}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("workspace_status_lookup_failed:") + dbErr, 500);
        return false;
    }
    if (!q->next()) {
        setErr(err, status, QStringLiteral("not_found"), 404);
        return false;
    }
    // The status is copied and the query finished before anything else runs, so that no open read
    // is left behind in the caller's transaction.
    const QString wsStatus = q->value(0).toString();
    q->finish();
    if (wsStatus != QLatin1String("active")) {
        setErr(err, status, workspaceStateError(wsStatus), 409);
        return false;
    }
    return true;
}

}  // namespace

// Id128 prints the UUID as 32 hex digits without braces or hyphens, so an id has 34 characters
// including the CR.
QString newContentReferenceId()
{
    return QStringLiteral("CR") + QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

namespace
{

// One share as the request asks it.
struct ShareRequest {
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    // "libraryFile" selects the library path; any other value is handled as a task share.
    QString resourceType;
    QString taskId;
    // Required for a library share. In a task share, empty means every file of the task.
    QString fileId;
    QString permissionMode;
    // Derived once from resourceType, and picks both the checks and the reference statement.
    bool library = false;
};

// The caller's own ready library file (any, for an administrator) whose content passed its scan; *objectId gets
// its content object.
bool checkLibraryFile(WorkspaceStatements& statements, VyrnAntivirusService& antivirus, const AuthUser& caller,
                      const ShareRequest& s, qint64* objectId, QString* err, int* status)
{
    if (s.fileId.isEmpty()) {
        setErr(err, status, QStringLiteral("missing_file_id"), 400);
        return false;
    }
    QString dbErr;
    QSqlQuery* q = runStatement(statements, kLibraryFileSql, {s.tenantId, s.fileId}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("workspace_library_file_lookup_failed:") + dbErr, 500);
        return false;
    }
    if (!q->next()) {
        setErr(err, status, QStringLiteral("file_not_found"), 404);
        return false;
    }
    // Everything needed is copied before finish. *objectId is written even if a later check
    // refuses the file, so it counts only when the function returns true.
    const qint64 ownerUserId = q->value(0).toLongLong();
    const QString storageKey = q->value(1).toString();
    const QString fileStatus = q->value(2).toString();
    *objectId = q->value(3).toLongLong();
    q->finish();
    // Ownership is judged before the state of the content, so someone else's file gives 403
    // whether it is ready or not.
    if (caller.role != QLatin1String("admin") && ownerUserId != caller.userId) {
        setErr(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    // A reference needs a content object to point at, and the scan check needs a storage key.
    // Without either, or before the file is ready, the share ends with 409.
    if (storageKey.isEmpty() || *objectId < 1 || fileStatus != QLatin1String("ready")) {
        setErr(err, status, QStringLiteral("file_content_unavailable"), 409);
        return false;
    }
    return antivirus.checkStorageKeyScanAllowed(s.tenantId, storageKey, err, status);
}

// The task's primary key when the caller takes part in it (or is an administrator).
bool checkTaskParty(WorkspaceStatements& statements, const QString& nodeId, const AuthUser& caller,
                    const ShareRequest& s, qint64* taskPk, QString* err, int* status)
{
    QString dbErr;
    QSqlQuery* t = runStatement(statements, kTaskSql, {s.tenantId, s.taskId}, &dbErr);
    if (!t) {
        setErr(err, status, QStringLiteral("workspace_resource_task_lookup_failed:") + dbErr, 500);
        return false;
    }
    if (!t->next()) {
        setErr(err, status, QStringLiteral("task_not_found"), 404);
        return false;
    }
    *taskPk = t->value(0).toLongLong();
    const qint64 creator = t->value(1).toLongLong();
    const QString srcUser = t->value(2).toString();
    const QString dstUser = t->value(3).toString();
    const QString srcNode = t->value(4).toString();
    const QString dstNode = t->value(5).toString();
    t->finish();
    // A user name only names the sender or the recipient on the node where that party lives: a local namesake
    // of a remote party takes no part in the task.
    const bool sender = srcUser == caller.username && srcNode == nodeId;
    // The sender must match this node's id exactly, while the recipient's node is judged by
    // isLocalPartyNode. On node A, a caller "li" is not the sender of a task whose srcUser is "li"
    // and whose srcNode is B.
    const bool recipient = dstUser == caller.username && isLocalPartyNode(dstNode, nodeId);
    // One of four grounds is enough: administrator, creator, sender or recipient.
    if (caller.role != QLatin1String("admin") && creator != caller.userId && !sender && !recipient) {
        setErr(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    return true;
}

// The shared file of the task, or every file of it, passed its scan.
bool checkTaskFilesScanned(WorkspaceStatements& statements, VyrnAntivirusService& antivirus, qint64 taskPk,
                           const QString& fileId, QString* err, int* status)
{
    QString dbErr;
    // With a file id only that file is looked up and checked, so an unchecked sibling in the same
    // task does not block the share.
    if (!fileId.isEmpty()) {
        QSqlQuery* f = runStatement(statements, kTaskFileSql, {taskPk, fileId}, &dbErr);
        if (!f) {
            setErr(err, status, QStringLiteral("workspace_resource_file_lookup_failed:") + dbErr, 500);
            return false;
        }
        if (!f->next()) {
            setErr(err, status, QStringLiteral("file_not_found"), 404);
            return false;
        }
        // The scan check takes the row id of task_file, not the file id from the request.
        const qint64 filePk = f->value(0).toLongLong();
        f->finish();
        return antivirus.checkTaskFileScanAllowed(filePk, err, status);
    }
    QSqlQuery* f = runStatement(statements, kTaskFilesSql, {taskPk}, &dbErr);
    if (!f) {
        setErr(err, status, QStringLiteral("workspace_resource_file_scan_lookup_failed:") + dbErr, 500);
        return false;
    }
    // The ids are collected and the query finished first, so no read stays open while the scan
    // service works.
    QList<qint64> files;
    while (f->next())
        files.append(f->value(0).toLongLong());
    f->finish();
    // The first refused file stops the share and leaves its error in err. A task without files
    // passes here and is refused later, when no content reference can be written for it.
    for (const qint64 filePk : files) {
        if (!antivirus.checkTaskFileScanAllowed(filePk, err, status))
            return false;
    }
    return true;
}

// The resource row and the content references that keep its bytes alive, inside the caller's transaction.
bool insertResourceAndReferences(WorkspaceStatements& statements, const AuthUser& caller, const ShareRequest& s,
                                 qint64 libraryObjectId, qint64* resourceId, QString* err, int* status)
{
    // One timestamp serves the resource and its references, so their creation times agree.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString dbErr;
    QSqlQuery* inserted = runStatement(statements, kInsertResourceSql,
                                       {s.corpId, s.tenantId, s.workspaceId, s.resourceType, textOrNull(s.taskId),
                                        textOrNull(s.fileId), s.permissionMode, caller.userId, now},
                                       &dbErr);
    if (!inserted) {
        setErr(err, status, QStringLiteral("workspace_resource_insert_failed:") + dbErr, 500);
        return false;
    }
    *resourceId = vyrnInsertReturningId(*inserted);
    // Resource 12 of workspace w1 gets the prefix w1:12: and file f9 the key w1:12:f9.
    // workspaceResourceDel finds the references by this same prefix, so both must change together.
    // The closing colon keeps resource 1 from matching the keys of resource 12.
    const QString keyPrefix = QStringLiteral("%1:%2:").arg(s.workspaceId).arg(*resourceId);
    const QString referenceId = newContentReferenceId();
    QSqlQuery* refs = nullptr;
    // The values must follow the order of the placeholders in each statement. In the task branch a
    // null file id is bound as an empty string for the ?='' test: compared with NULL the test
    // would never be true, and a share of the whole task would find no file.
    if (s.library)
        refs = runStatement(statements, kLibraryReferenceSql.constData(),
                            {referenceId, libraryObjectId, s.corpId, s.tenantId, keyPrefix + s.fileId, caller.userId,
                             now, now, snapshotText("libraryFile")},
                            &dbErr);
    else
        refs = runStatement(statements, kTaskReferenceSql.constData(),
                            {referenceId, keyPrefix, caller.userId, now, now, snapshotText("task"), s.tenantId,
                             s.taskId, QVariant(s.fileId.isNull() ? QStringLiteral("") : s.fileId), s.fileId},
                            &dbErr);
    if (!refs) {
        setErr(err, status, QStringLiteral("workspace_resource_reference_failed:") + dbErr, 500);
        return false;
    }
    // No reference means that nothing would keep the content alive. Returning false makes the
    // caller roll back, so the resource row just inserted disappears too.
    if (refs->numRowsAffected() < 1) {
        setErr(err, status, QStringLiteral("workspace_resource_content_missing"), 409);
        return false;
    }
    return true;
}

}  // namespace

// Permission, party and scan checks run before the transaction, which keeps the write lock short.
// Only the workspace status is read again under the lock, followed by the inserts.
QJsonObject VyrnWorkspaceService::workspaceResourceShare(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                         int* status)
{
    ShareRequest s;
    if (!resolveWorkspaceTarget(caller, body, &s.corpId, &s.tenantId, &s.workspaceId, err, status))
        return QJsonObject();
    s.resourceType = jsonStringValue(body, QStringLiteral("resourceType"), QStringLiteral("task"));
    s.taskId = jsonStringValue(body, QStringLiteral("taskId"), QString());
    s.fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    s.permissionMode = jsonStringValue(body, QStringLiteral("permissionMode"), QStringLiteral("read"));
    s.library = s.resourceType == QLatin1String("libraryFile");
    VyrnAntivirusService antivirus(config, db);
    qint64 libraryObjectId = 0;

    // The library path checks the workspace status at once. The task path leaves it to the
    // transaction, so there an inactive workspace is reported only after the task and scan checks
    // have passed.
    if (s.library) {
        if (!requireActiveWorkspace(*statements, s.tenantId, s.workspaceId, err, status) ||
            !checkWorkspaceManage(caller, s.tenantId, s.workspaceId, err, status))
            return QJsonObject();
        // Both paths notify after the management check and before the file or task is looked at,
        // so a test can change the data at this point.
        notifyWorkspaceObserver("share.checked");
        if (!checkLibraryFile(*statements, antivirus, caller, s, &libraryObjectId, err, status))
            return QJsonObject();
        // A task id sent along with a library file is dropped, so it is neither stored nor
        // returned.
        s.taskId.clear();
    } else {
        if (!checkWorkspaceManage(caller, s.tenantId, s.workspaceId, err, status))
            return QJsonObject();
        notifyWorkspaceObserver("share.checked");
    }
    // Reached only by task shares in practice, because checkLibraryFile has already refused an
    // empty file id. With both ids missing the answer is bad_resource_request; a file id without a
    // task id gives missing_task_id below.
    if (s.taskId.isEmpty() && s.fileId.isEmpty()) {
        setErr(err, status, QStringLiteral("bad_resource_request"), 400);
        return QJsonObject();
    }
    if (!s.library) {
        qint64 taskPk = 0;
        if (s.taskId.isEmpty()) {
            setErr(err, status, QStringLiteral("missing_task_id"), 400);
            return QJsonObject();
        }
        if (!checkTaskParty(*statements, config.nodeId, caller, s, &taskPk, err, status) ||
            !checkTaskFilesScanned(*statements, antivirus, taskPk, s.fileId, err, status))
            return QJsonObject();
    }

    // The resource and its references are written under the write lock after a fresh look at the workspace, so a
    // close that committed meanwhile (and revoked what it found) never gets active references added after it.
    if (!beginWorkspaceTransaction(db, QStringLiteral("workspace_resource_share_tx_begin_failed"), err, status))
        return QJsonObject();
    qint64 resourceId = 0;
    // libraryObjectId was set by checkLibraryFile and stays 0 for a task share, where the objects
    // come from the task's file rows.
    if (!requireActiveWorkspace(*statements, s.tenantId, s.workspaceId, err, status) ||
        !insertResourceAndReferences(*statements, caller, s, libraryObjectId, &resourceId, err, status)) {
        // Covers both failures: a workspace no longer active, and an insert that failed or found
        // no content. err and status were already set by the step that failed.
        rollbackWorkspaceTransaction(db);
        return QJsonObject();
    }
    if (!commitWorkspaceTransaction(db, QStringLiteral("workspace_resource_share_tx_commit_failed"), err, status))
        return QJsonObject();
    qInfo("workspace %s of tenant %lld: resource %lld shared by user %lld", qPrintable(s.workspaceId), s.tenantId,
          resourceId, caller.userId);
    // The id goes out as text, since a JSON reader working with doubles loses digits above 2^53.
    // An empty fileId tells that the whole task was shared.
    return QJsonObject{{QStringLiteral("id"), QString::number(resourceId)},
                       {QStringLiteral("groupId"), s.workspaceId},
                       {QStringLiteral("taskId"), s.taskId},
                       {QStringLiteral("fileId"), s.fileId},
                       {QStringLiteral("permissionMode"), s.permissionMode}};
}

// Viewing rights are enough here, unlike the changing methods, which ask for management. The
// workspace must still be active, so the list of a closed one ends with the state error and not
// with an empty page.
QJsonObject VyrnWorkspaceService::workspaceResourceSrh(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    if (!resolveWorkspaceTarget(caller, body, &corpId, &tenantId, &workspaceId, err, status))
        return QJsonObject();
    if (!canViewWorkspace(caller, tenantId, workspaceId, err, status))
        return QJsonObject();
    if (!requireActiveWorkspace(*statements, tenantId, workspaceId, err, status))
        return QJsonObject();
    // Both parsers report into the same text, so one test after them covers a bad page index and a
    // bad page size.
    QString pageErr;
    const int pageIdx = parsePageIdx(body, &pageErr);
    const int pageRow = parsePageRow(body, &pageErr);
    if (!pageErr.isEmpty()) {
        setErr(err, status, pageErr, 400);
        return QJsonObject();
    }
    QString dbErr;
    QSqlQuery* c = runStatement(*statements, kResourceCountSql, {tenantId, workspaceId}, &dbErr);
    if (!c || !c->next()) {
        setErr(err, status, QStringLiteral("workspace_resource_count_failed:") + dbErr, 500);
        return QJsonObject();
    }
    const qint64 total = c->value(0).toLongLong();
    c->finish();
    // Pages count from 0: index 3 with 20 rows starts at offset 60. The product is formed in 64
    // bits, because 50000000 * 100 would already overflow an int.
    QSqlQuery* p = runStatement(*statements, kResourcePageSql,
                                {tenantId, workspaceId, pageRow, qint64(pageIdx) * pageRow}, &dbErr);
    if (!p) {
        setErr(err, status, QStringLiteral("workspace_resource_query_failed:") + dbErr, 500);
        return QJsonObject();
    }
    QJsonArray rows;
    while (p->next()) {
        // File name, size, hash and owner exist only for library files. A library file whose row
        // is gone stays listed, with empty texts and size 0.
        const bool library = p->value(1).toString() == QLatin1String("libraryFile");
        const QString sha256 = library ? str(*p, 9) : QString();
        rows.append(QJsonObject{{QStringLiteral("id"), QString::number(p->value(0).toLongLong())},
                                {QStringLiteral("groupId"), workspaceId},
                                {QStringLiteral("resourceType"), str(*p, 1)},
                                {QStringLiteral("taskId"), str(*p, 2)},
                                {QStringLiteral("fileId"), str(*p, 3)},
                                {QStringLiteral("permissionMode"), str(*p, 4)},
                                {QStringLiteral("createdBy"), QString::number(p->value(5).toLongLong())},
                                {QStringLiteral("createdAt"), double(p->value(6).toLongLong())},
                                {QStringLiteral("fileName"), library ? str(*p, 7) : QString()},
                                {QStringLiteral("size"), library ? double(p->value(8).toLongLong()) : 0.0},
                                {QStringLiteral("sha256"), sha256},
                                {QStringLiteral("hash"), base58FromSha256Hex(sha256)},
                                {QStringLiteral("ownerUsername"), library ? str(*p, 10) : QString()}});
    }
    p->finish();
    // The page info takes an int, so a larger count is capped at the int maximum and does not wrap
    // to a negative number.
    return makePageInfo(int(qMin<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow, rows);
}

// Removes the row and revokes its references in one transaction, so neither can happen without the
// other. Access already handed out is withdrawn afterwards.
QJsonObject VyrnWorkspaceService::workspaceResourceDel(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                       int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    if (!resolveWorkspaceTarget(caller, body, &corpId, &tenantId, &workspaceId, err, status))
        return QJsonObject();
    if (!checkWorkspaceManage(caller, tenantId, workspaceId, err, status))
        return QJsonObject();
    // resourceId takes precedence when it is present at all: an unusable value there is refused
    // and id is not tried instead.
    const QString idKey =
        body.contains(QStringLiteral("resourceId")) ? QStringLiteral("resourceId") : QStringLiteral("id");
    bool parsed = false;
    const qint64 resourceId = jsonStringValue(body, idKey, QString()).toLongLong(&parsed, 10);
    // Text that is not a number, an overflowing number and anything below 1 end here, before a
    // transaction is opened.
    if (!parsed || resourceId < 1) {
        setErr(err, status, QStringLiteral("missing_workspace_resource_id"), 400);
        return QJsonObject();
    }
    if (!beginWorkspaceTransaction(db, QStringLiteral("workspace_resource_delete_tx_begin_failed"), err, status))
        return QJsonObject();
    QString dbErr;
    QSqlQuery* d = runStatement(*statements, kDeleteResourceSql, {resourceId, tenantId, workspaceId}, &dbErr);
    if (!d) {
        rollbackWorkspaceTransaction(db);
        setErr(err, status, QStringLiteral("workspace_resource_delete_failed:") + dbErr, 500);
        return QJsonObject();
    }
    // Zero rows means that the id does not exist in this workspace and tenant. This test also
    // makes a second removal of the same resource answer 404.
    if (d->numRowsAffected() != 1) {
        rollbackWorkspaceTransaction(db);
        setErr(err, status, QStringLiteral("workspace_resource_not_found"), 404);
        return QJsonObject();
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Must be built exactly as in insertResourceAndReferences. For resource 12 of w1 the range
    // runs from w1:12: up to but not including w1:12; and so covers w1:12:f9.
    const QString prefix = QStringLiteral("%1:%2:").arg(workspaceId).arg(resourceId);
    // Every key of the resource lies in [prefix, prefix with its last ':' raised to ';').
    const QString upper = prefix.left(prefix.size() - 1) + QLatin1Char(';');
    // Seven values for seven placeholders: two times, the tenant, the range, then the prefix for
    // its length and for the compare. The number of revoked rows is not checked, so a resource
    // without active references can still be removed.
    if (!runStatement(*statements, kRevokeReferencesSql, {now, now, tenantId, prefix, upper, prefix, prefix}, &dbErr)) {
        rollbackWorkspaceTransaction(db);
        setErr(err, status, QStringLiteral("workspace_resource_reference_revoke_failed:") + dbErr, 500);
        return QJsonObject();
    }
    if (!commitWorkspaceTransaction(db, QStringLiteral("workspace_resource_delete_commit_failed"), err, status))
        return QJsonObject();
    // Done only after the commit, so a removal that was rolled back withdraws nobody's access. The
    // entry key starts with group: and has no closing colon, unlike the reference prefix.
    revokeEntryAccess(tenantId, QStringLiteral("group:%1:%2").arg(workspaceId).arg(resourceId));
    qInfo("workspace %s of tenant %lld: resource %lld removed by user %lld", qPrintable(workspaceId), tenantId,
          resourceId, caller.userId);
    return QJsonObject{{QStringLiteral("groupId"), workspaceId},
                       {QStringLiteral("resourceId"), QString::number(resourceId)},
                       {QStringLiteral("status"), QStringLiteral("removed")}};
}

// Opens no transaction here; the removal is left to the lifecycle service, which works on the same
// database connection handle.
QJsonObject VyrnWorkspaceService::workspaceMemberDel(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                     int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    if (!resolveWorkspaceTarget(caller, body, &corpId, &tenantId, &workspaceId, err, status))
        return QJsonObject();
    if (!checkWorkspaceManage(caller, tenantId, workspaceId, err, status))
        return QJsonObject();
    // A result below 1 means that no user could be determined, and the removal is not attempted.
    const qint64 userId = lookupRequestedUserId(tenantId, body, err, status);
    if (userId < 1)
        return QJsonObject();
    // Kept apart from err, which may be null here, so that the status can be worked out from the
    // text in either case.
    QString lifecycleErr;
    if (!VyrnLifecycleService(db).removeWorkspaceMember(tenantId, workspaceId, userId,
                                                        QDateTime::currentSecsSinceEpoch(), &lifecycleErr)) {
        if (err)
            *err = lifecycleErr;
        setStateConflictStatus(&lifecycleErr, status, 500);
        return QJsonObject();
    }
    qInfo("workspace %s of tenant %lld: user %lld removed by user %lld", qPrintable(workspaceId), tenantId, userId,
          caller.userId);
    return QJsonObject{{QStringLiteral("groupId"), workspaceId},
                       {QStringLiteral("userId"), QString::number(userId)},
                       {QStringLiteral("status"), QStringLiteral("removed")}};
}
