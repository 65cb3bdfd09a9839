// Preview sources of library files: the owner, an administrator or a viewer of a file-extract approval; an active
// member of a workspace through one of its resources; the holder of a public library share. The bytes come from
// the stored file under the data root, or from the prepared plain copy of a finished task file with the same
// content. Read only; the preparation may queue a decrypt job.
#include "preview/vyrn_preview_service.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_mime_info.h"
#include "db/vyrn_db_statement.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

// One file_library row in the column order that kLibraryColumns selects. The storage fields and
// status stay here and are not copied to the preview source; the resolvers hand them to
// libraryChain, which decides whether the bytes may be served.
struct LibraryRow {
    QString name;
    qint64 size = 0;
    QString sha256;
    QString mimeType;
    QString storageBackend;
    QString storageKey;
    QString status;
};

// Reads seven consecutive columns from the row the query stands on, so next() must already have
// succeeded. The parameter first is the index of the name column: the owner lookup passes 1
// because owner_user_id sits at 0, which puts status at 7, while the other two lookups pass 0.
void readLibraryRow(const QSqlQuery& q, int first, LibraryRow* row)
{
    row->name = q.value(first).toString();
    row->size = q.value(first + 1).toLongLong();
    row->sha256 = q.value(first + 2).toString();
    row->mimeType = q.value(first + 3).toString();
    row->storageBackend = q.value(first + 4).toString();
    row->storageKey = q.value(first + 5).toString();
    row->status = q.value(first + 6).toString();
}

// Copies the descriptive fields only. The ids, the download right and the approval or workspace
// context differ per access path, so each resolver sets them itself before it calls libraryChain.
void fillFromRow(VyrnPreviewSource* source, const LibraryRow& row)
{
    source->sourceType = QStringLiteral("library");
    source->fileName = row.name;
    source->size = row.size;
    source->sha256 = row.sha256;
    source->mimeType = previewMimeType(row.name, row.mimeType);
}

// The order must match the offsets in readLibraryRow. The workspace query spells out the same
// seven columns by hand with the fl prefix, so a change here has to be repeated there as well.
const char kLibraryColumns[] = "name, size, COALESCE(sha256,''), COALESCE(mime_type,''), "
                               "COALESCE(storage_backend,''), COALESCE(storage_key,''), COALESCE(status,'')";

// Tells whether an approval payload covers this file, either as its single file or as an entry of
// its fileIds list. A payload that is not a JSON object covers nothing.
bool payloadNamesFile(const QString& payloadJson, const QString& fileId)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payloadJson.toUtf8());
    if (!doc.isObject())
        return false;
    const QJsonObject payload = doc.object();
    // The key file_id is read only when fileId is absent. A payload such as
    // {"fileId":null,"file_id":"a"} therefore does not match "a" here, and only the list below
    // could still match it.
    const QJsonValue named = payload.contains(QStringLiteral("fileId")) ? payload.value(QStringLiteral("fileId"))
                                                                        : payload.value(QStringLiteral("file_id"));
    if (named.isString() && named.toString() == fileId)
        return true;
    // A missing or non-array fileIds becomes an empty array, so the loop simply does not run.
    for (const QJsonValue& v : payload.value(QStringLiteral("fileIds")).toArray()) {
        if (v.isString() && v.toString() == fileId)
            return true;
    }
    return false;
}

}  // namespace

// Entry point for signed-in callers. A request with workspace context goes to
// resolveWorkspaceResourceSource; otherwise the caller must be admin, owner or viewer of an
// approval that names the file. Once access is settled, libraryChain finds the bytes and may still
// answer with a reason instead of a ready preview.
bool VyrnPreviewService::resolveLibraryFileSource(const AuthUser& caller, const QJsonObject& body,
                                                  VyrnPreviewSource* source, QString* err, int* status)
{
    const QString corpId = previewCorpId(config, caller, body);
    QString fileId = previewJsonText(body, QStringLiteral("fileId"), QString());
    if (fileId.isEmpty())
        fileId = previewJsonText(body, QStringLiteral("id"), QString());
    QString groupId = previewJsonText(body, QStringLiteral("groupId"), QString());
    if (groupId.isEmpty())
        groupId = previewJsonText(body, QStringLiteral("workspaceId"), QString());
    QString resourceId = previewJsonText(body, QStringLiteral("resourceId"), QString());
    if (resourceId.isEmpty())
        resourceId = previewJsonText(body, QStringLiteral("groupResourceId"), QString());
    if (corpId.isEmpty() || fileId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_preview_params"), 400);
    if (!canAccessPreviewCorp(config, caller, corpId))
        return refuse(err, status, QStringLiteral("forbidden"), 403);
    // With both ids present the workspace rules alone decide; being owner or admin of the file
    // gives no shortcut on that path.
    if (!groupId.isEmpty() && !resourceId.isEmpty())
        return resolveWorkspaceResourceSource(caller, body, source, err, status);
    // Exactly one of the two ids is an incomplete context. It is refused with 400 and does not
    // fall back to the owner check, so groupId "g1" without a resource id fails even for the
    // owner.
    if (!groupId.isEmpty() || !resourceId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_group_resource_context"), 400);

    // The tenant comes from the caller and not from the body, so a file of another tenant ends as
    // file_not_found. Status is not filtered here; libraryChain turns an unusable status into a
    // reason.
    VyrnStatement stmt(db, QStringLiteral("SELECT owner_user_id, %1 FROM file_library WHERE tenant_id=? AND "
                                          "file_id=? LIMIT 1")
                               .arg(QLatin1String(kLibraryColumns)));
    QSqlQuery& q = stmt.query();
    q.addBindValue(caller.tenantId);
    q.addBindValue(fileId);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("preview_library_lookup_failed:%1").arg(q.lastError().text()), 500);
    if (!q.next())
        return refuse(err, status, QStringLiteral("file_not_found"), 404);
    // The values are copied out before finish(), which releases the result set.
    const qint64 ownerId = q.value(0).toLongLong();
    LibraryRow row;
    readLibraryRow(q, 1, &row);
    q.finish();

    const bool admin = caller.role == QLatin1String("admin");
    const bool owner = caller.userId == ownerId;
    QString requestId = previewJsonText(body, QStringLiteral("approvalRequestId"), QString());
    if (requestId.isEmpty())
        requestId = previewJsonText(body, QStringLiteral("approval_request_id"), QString());
    bool approvalViewer = false;
    // The approval is looked up only when it is needed, so a failing lookup cannot block an owner
    // or admin who happens to send a request id.
    if (!owner && !admin && !requestId.isEmpty()) {
        QString payload;
        bool found = false;
        QString dbErr;
        if (!isApprovalViewer(caller, requestId, QStringLiteral("file.extract"), &payload, &found, &dbErr))
            return refuse(err, status, QStringLiteral("approval_library_preview_lookup_failed:%1").arg(dbErr), 500);
        // Being a viewer of some file.extract approval is not enough; its payload must also name
        // the requested file.
        approvalViewer = found && payloadNamesFile(payload, fileId);
    }
    if (!admin && !owner && !approvalViewer)
        return refuse(err, status, QStringLiteral("forbidden"), 403);

    fillFromRow(source, row);
    source->corpId = corpId;
    source->tenantId = caller.tenantId;
    source->fileId = fileId;
    // This path grants viewing only, for the owner and admin too. Download rights are derived from
    // the permission mode in the workspace path.
    source->downloadAllowed = false;
    // The request id is recorded only when access rested on it. An admin or owner who sends one
    // gets an empty value here.
    source->approvalRequestId = approvalViewer ? requestId : QString();
    return libraryChain(source, row.status, row.storageBackend, row.storageKey, true, err, status);
}

// Takes the same body as resolveLibraryFileSource and reads and checks it again, so it does not
// depend on that method having run first. Here both workspace ids are required.
bool VyrnPreviewService::resolveWorkspaceResourceSource(const AuthUser& caller, const QJsonObject& body,
                                                        VyrnPreviewSource* source, QString* err, int* status)
{
    const QString corpId = previewCorpId(config, caller, body);
    QString fileId = previewJsonText(body, QStringLiteral("fileId"), QString());
    if (fileId.isEmpty())
        fileId = previewJsonText(body, QStringLiteral("id"), QString());
    QString groupId = previewJsonText(body, QStringLiteral("groupId"), QString());
    if (groupId.isEmpty())
        groupId = previewJsonText(body, QStringLiteral("workspaceId"), QString());
    QString resourceId = previewJsonText(body, QStringLiteral("resourceId"), QString());
    if (resourceId.isEmpty())
        resourceId = previewJsonText(body, QStringLiteral("groupResourceId"), QString());
    if (corpId.isEmpty() || fileId.isEmpty() || groupId.isEmpty() || resourceId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_preview_params"), 400);
    if (!canAccessPreviewCorp(config, caller, corpId))
        return refuse(err, status, QStringLiteral("forbidden"), 403);

    // One query proves the whole chain: the resource belongs to this workspace and points at this
    // file, the workspace is active, the caller is an active member and the file is not deleted.
    // The inner joins drop the row if a single link is missing.
    VyrnStatement stmt(
        db, QStringLiteral(
                "SELECT fl.name, fl.size, COALESCE(fl.sha256,''), COALESCE(fl.mime_type,''), "
                "COALESCE(fl.storage_backend,''), "
                "COALESCE(fl.storage_key,''), COALESCE(fl.status,''), COALESCE(r.permission_mode,'') "
                "FROM project_workspace_resource r "
                "JOIN project_workspace w ON w.tenant_id=r.tenant_id AND w.workspace_id=r.workspace_id AND "
                "w.status='active' "
                "JOIN project_workspace_member m ON m.tenant_id=r.tenant_id AND m.workspace_id=r.workspace_id "
                "AND m.user_id=? AND m.status='active' "
                "JOIN file_library fl ON fl.tenant_id=r.tenant_id AND fl.file_id=r.file_id AND fl.status<>'deleted' "
                "WHERE r.tenant_id=? AND r.workspace_id=? AND r.id=? AND r.resource_type='libraryFile' AND r.file_id=? "
                "LIMIT 1"));
    QSqlQuery& q = stmt.query();
    // The user id is bound first because its placeholder stands in the member join, ahead of those
    // in the WHERE clause. Moving a join means reordering these binds.
    q.addBindValue(caller.userId);
    q.addBindValue(caller.tenantId);
    q.addBindValue(groupId);
    q.addBindValue(resourceId);
    q.addBindValue(fileId);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("preview_group_resource_lookup_failed:%1").arg(q.lastError().text()),
                      500);
    // No row gives the same 403 whichever link failed, so the answer does not reveal whether the
    // file, the resource or the membership was missing.
    if (!q.next())
        return refuse(err, status, QStringLiteral("forbidden"), 403);
    LibraryRow row;
    readLibraryRow(q, 0, &row);
    // Index 7 follows the seven library columns at 0 to 6.
    const QString mode = q.value(7).toString();
    q.finish();
    if (mode == QLatin1String("disabled"))
        return refuse(err, status, QStringLiteral("permission_denied"), 403);

    fillFromRow(source, row);
    source->corpId = corpId;
    source->tenantId = caller.tenantId;
    source->fileId = fileId;
    source->groupId = groupId;
    source->resourceId = resourceId;
    // Only previewOnly withholds the download, since disabled was refused above. A NULL mode
    // arrives as an empty string and counts as allowed.
    source->downloadAllowed = mode != QLatin1String("previewOnly");
    return libraryChain(source, row.status, row.storageBackend, row.storageKey, true, err, status);
}

// There is no signed-in user here, so the share policy takes that place: it supplies the permitted
// file ids, the tenant and the corp, and the body contributes only the file id.
bool VyrnPreviewService::resolvePublicLibraryFileSource(const QJsonObject& body, const QJsonObject& policy,
                                                        VyrnPreviewSource* source, QString* err, int* status)
{
    const QString fileId = previewJsonText(body, QStringLiteral("fileId"), QString());
    QStringList allowed;
    // recipientScope is JSON stored as a string inside the policy, hence the second parse. Text
    // that does not parse to an object adds no ids, which leaves only policyFileId.
    const QJsonDocument scope =
        QJsonDocument::fromJson(policy.value(QStringLiteral("recipientScope")).toString().toUtf8());
    if (scope.isObject()) {
        const QJsonValue ids = scope.object().value(QStringLiteral("libraryFileIds"));
        if (ids.isArray()) {
            for (const QJsonValue& v : ids.toArray()) {
                // Entries that are not strings become empty and are skipped. With libraryFileIds
                // ["a"," b ",5] and policyFileId "c", the allowed list ends up as a, b, c.
                const QString id = v.isString() ? v.toString().trimmed() : QString();
                if (!id.isEmpty())
                    allowed.append(id);
            }
        }
    }
    const QString policyFileId = policy.value(QStringLiteral("policyFileId")).toString();
    if (!policyFileId.isEmpty() && !allowed.contains(policyFileId))
        allowed.append(policyFileId);
    // Checked before the database is touched. An empty list refuses every file, so a policy that
    // names no file opens nothing.
    if (fileId.isEmpty() || !allowed.contains(fileId))
        return refuse(err, status, QStringLiteral("file_not_in_extract_policy"), 403);

    // A missing or non-numeric tenantId becomes 0, and the lookup below then runs with tenant 0.
    const qint64 tenantId = qint64(policy.value(QStringLiteral("tenantId")).toDouble(0));
    VyrnStatement stmt(db, QStringLiteral("SELECT %1 FROM file_library WHERE tenant_id=? AND file_id=? LIMIT 1")
                               .arg(QLatin1String(kLibraryColumns)));
    QSqlQuery& q = stmt.query();
    q.addBindValue(tenantId);
    q.addBindValue(fileId);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("preview_public_library_lookup_failed:%1").arg(q.lastError().text()),
                      500);
    if (!q.next())
        return refuse(err, status, QStringLiteral("file_not_found"), 404);
    LibraryRow row;
    readLibraryRow(q, 0, &row);
    q.finish();
    fillFromRow(source, row);
    source->corpId = policy.value(QStringLiteral("corpId")).toString();
    source->tenantId = tenantId;
    source->fileId = fileId;
    // A fixed marker fills the task id, because the file is served from the library and not from a
    // task.
    source->taskId = QStringLiteral("__library__");
    // Passing false for signedIn makes libraryChain leave office files to a later conversion step
    // instead of calling officeStep.
    return libraryChain(source, row.status, row.storageBackend, row.storageKey, false, err, status);
}

// Common last stage of the three resolvers. Returning true means the question was answered, either
// with a ready source or with a reason or flag that says why not; false is passed on only when the
// content lookup or the office step fails.
bool VyrnPreviewService::libraryChain(VyrnPreviewSource* source, const QString& fileStatus,
                                      const QString& storageBackend, const QString& storageKey, bool signedIn,
                                      QString* err, int* status)
{
    QString scanReason;
    // The scan check comes first so that its reason wins over the status and storage reasons, and
    // so that no decrypt job is queued for a file it holds back.
    if (!checkLibraryPreviewScan(db, source->tenantId, source->fileId, fileStatus, storageKey, &scanReason)) {
        source->reason = scanReason;
        return true;
    }
    if (fileStatus != QLatin1String("ready") || storageKey.isEmpty()) {
        source->reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    if (storageBackend != QLatin1String("local")) {
        source->reason = QStringLiteral("storage_backend_not_local");
        return true;
    }
    QString path;
    QString reason;
    bool pending = false;
    if (!resolveLibraryFileContent(db, source->tenantId, storageKey, source->fileId, &path, &reason, &pending, err,
                                   status))
        return false;
    // An empty path with a true result is a normal answer: the content is missing or still being
    // prepared. The pending flag is what tells the two apart.
    if (path.isEmpty()) {
        source->reason = reason.isEmpty() ? QStringLiteral("file_content_unavailable") : reason;
        source->pending = pending;
        return true;
    }
    source->path = path;
    const MimeInfo info = mimeInfoForFileName(source->fileName, source->mimeType);
    if (!info.previewable) {
        source->reason = QStringLiteral("unsupported_preview");
        return true;
    }
    // Office files need conversion before they can be shown, so they skip this branch and its size
    // limit.
    if (info.viewerKind != QLatin1String("office")) {
        source->viewerKind = info.viewerKind;
        const qint64 limit = maxPreviewBytes(info.viewerKind);
        // Measures the file actually found on disk, not the size in the library row. A limit of 0
        // or less means no limit, and a file of exactly the limit still passes.
        if (limit > 0 && QFileInfo(path).size() > limit)
            source->reason = QStringLiteral("preview_too_large");
        else
            source->ready = true;
        return true;
    }
    // Without a signed-in user the conversion is only requested through the flag. The source
    // already describes the PDF that will result, while ready is left unset.
    if (!signedIn) {
        source->officeConversionWanted = true;
        source->viewerKind = QStringLiteral("pdf");
        source->mimeType = QStringLiteral("application/pdf");
        return true;
    }
    return officeStep(source, err, status);
}

// Finds a readable file for a library entry: first the stored file itself, then the plain copy of
// a task file with the same content. It returns false only when the task lookup query fails;
// otherwise either path is set, or path is empty and reason says why. All queries run on the
// connection passed in.
bool VyrnPreviewService::resolveLibraryFileContent(const QSqlDatabase& connection, qint64 tenantId,
                                                   const QString& storageKey, const QString& fileId, QString* path,
                                                   QString* reason, bool* pending, QString* err, int* status)
{
    // The outputs are reset first because callers judge the result by whether path is empty.
    path->clear();
    reason->clear();
    *pending = false;
    if (storageKey.isEmpty()) {
        *reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    // A stored key names a file inside the data root; one that climbs out of it names nothing servable.
    const QString root = QDir::cleanPath(QFileInfo(config.dataRoot).absoluteFilePath());
    // cleanPath folds the ".." parts before the prefix test. With root /data, the key "../data2/f"
    // becomes /data2/f; it begins with /data but not with /data/, so the trailing slash in the
    // test is what rejects it.
    const QString candidate = QDir::cleanPath(root + QLatin1Char('/') + storageKey);
    if (!candidate.startsWith(root + QLatin1Char('/'))) {
        *reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    // A stored file wins outright, and then neither the task tables nor the decrypt preparation
    // are touched.
    if (QFileInfo(candidate).isFile()) {
        *path = candidate;
        return true;
    }
    if (tenantId < 1 || fileId.isEmpty()) {
        *reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    QSqlQuery q(connection);
    // Several tasks can hold the same content, so the ordering picks one: first the task file that
    // was itself delivered to this library entry, then those with a crypto record that names a
    // provider, then the highest task id.
    q.prepare(QStringLiteral(
        "SELECT COALESCE(t.src_node,''), COALESCE(t.task_id,''), COALESCE(tf.file_id,''), COALESCE(tf.id,0) "
        "FROM file_library fl JOIN task_file tf ON tf.content_object_id=fl.content_object_id AND tf.status='F' "
        "JOIN task t ON t.id=tf.task_pk AND t.tenant_id=fl.tenant_id "
        "WHERE fl.tenant_id=:tenant_id AND fl.file_id=:file_id AND fl.status<>'deleted' "
        "ORDER BY (COALESCE(t.dst_type,'')='library' AND COALESCE(t.dst_address,'')=:dst_address "
        "AND tf.file_id=:file_id) DESC, EXISTS (SELECT 1 FROM task_file_crypto c WHERE c.file_pk=tf.id "
        "AND COALESCE(c.provider,'')<>'') DESC, t.id DESC LIMIT 1"));
    // Named placeholders are used because the file id appears twice in the statement. For file
    // "f1" the destination address compared is "library:f1".
    q.bindValue(QStringLiteral(":tenant_id"), tenantId);
    q.bindValue(QStringLiteral(":file_id"), fileId);
    q.bindValue(QStringLiteral(":dst_address"), QStringLiteral("library:%1").arg(fileId));
    if (!q.exec())
        return refuse(err, status, QStringLiteral("library_source_task_lookup_failed:%1").arg(q.lastError().text()),
                      500);
    QString srcNode;
    QString taskId;
    QString taskFileId;
    qint64 taskFilePk = 0;
    if (q.next()) {
        srcNode = q.value(0).toString();
        taskId = q.value(1).toString();
        taskFileId = q.value(2).toString();
        taskFilePk = q.value(3).toLongLong();
    }
    q.finish();
    // Also covers the case of no matching row, since the key then still has its initial 0.
    if (taskFilePk < 1 || srcNode.isEmpty() || taskId.isEmpty()) {
        *reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    QSqlQuery corp(connection);
    corp.prepare(QStringLiteral("SELECT corp_id FROM tenant_corp WHERE id=?"));
    corp.addBindValue(tenantId);
    // A failed query and a missing tenant row are treated alike here: the content is reported as
    // unavailable rather than as a server error.
    if (!corp.exec() || !corp.next()) {
        *reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    const QString corpId = corp.value(0).toString();
    corp.finish();
    VyrnTaskService tasks(config, connection);
    VyrnFilePreparationState state;
    QString prepareErr;
    // A preparation that fails outright becomes a reason for the viewer, not an error status, and
    // pending stays false so nobody waits for it.
    if (!tasks.prepareDownloadPlain(taskFilePk, srcNode, tenantId, corpId, taskId, taskFileId, true, &state,
                                    &prepareErr)) {
        *reason = prepareErr.isEmpty() ? QStringLiteral("file_content_unavailable") : prepareErr;
        return true;
    }
    // The reported state is checked against the disk, so a plain copy that has since disappeared
    // is not handed out as a path.
    if (state.ready && !state.plainPath.isEmpty() && QFileInfo(state.plainPath).isFile()) {
        *path = state.plainPath;
        return true;
    }
    *pending = !state.terminal;
    // The reason code of the preparation takes precedence. Without one, a terminal state reads as
    // a failed decrypt and any other state as decrypt_pending, in line with the pending flag set
    // just above.
    if (!state.reasonCode.isEmpty())
        *reason = state.reasonCode;
    else
        *reason = state.terminal ? QStringLiteral("crypto_decrypt_failed") : QStringLiteral("decrypt_pending");
    return true;
}
