// Previews of what an approval concerns: an attachment of the request, or an original file behind a send task or
// a library extract. This side only works out which file under which approval is meant; the preview service
// checks the source and opens the preview, and its reply and refusals pass back unchanged.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_common.h"
#include "preview/vyrn_preview_service.h"

using approval_sql::fail;

namespace
{

// Builds the source object that VyrnPreviewService::open receives, once resolveApprovalScope has
// accepted the caller. One path hands a material id straight on; the other first loads the
// approval's detail and takes the source type, and the task id or the list of permitted file ids,
// from that detail instead of from the body. textOr reads the ids for both: its third argument is
// the name of a second key, not a default value, and the result is an empty string when neither
// key gives one, which both paths refuse with 400.
QString textOr(const QJsonObject& body, const QString& key, const QString& fallback)
{
    return jsonStringValue(body, key, jsonStringValue(body, fallback, QString()));
}

}  // namespace

// The approval behind the material is not looked up here, so a material id that does not belong to
// the caller has to be refused by preview.open. The corpId passed on is the resolved one, not the
// body's.
QJsonObject VyrnApprovalService::approvalMaterialPreview(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                         int* status)
{
    QString corpId;
    if (!resolveApprovalScope(caller, body, &corpId, nullptr, err, status))
        return QJsonObject();
    const QString materialId = textOr(body, QStringLiteral("materialId"), QStringLiteral("id"));
    if (materialId.isEmpty()) {
        fail(err, status, QStringLiteral("missing_material_id"), 400);
        return QJsonObject();
    }
    VyrnPreviewService preview(config, db);
    return preview.open(caller,
                        QJsonObject{{QStringLiteral("sourceType"), QStringLiteral("approval_material")},
                                    {QStringLiteral("corpId"), corpId},
                                    {QStringLiteral("materialId"), materialId}},
                        err, status);
}

QJsonObject VyrnApprovalService::approvalOriginalFilePreview(const AuthUser& caller, const QJsonObject& body,
                                                             QString* err, int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveApprovalScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString requestId = textOr(body, QStringLiteral("requestId"), QStringLiteral("id"));
    const QString fileId = textOr(body, QStringLiteral("fileId"), QStringLiteral("file_id"));
    if (requestId.isEmpty() || fileId.isEmpty()) {
        fail(err, status, QStringLiteral("missing_approval_file_preview_params"), 400);
        return QJsonObject();
    }
    QString detailErr;
    int detailStatus = 200;
    // The outcome goes to locals first, so a failure is noticed even when err is null. An empty
    // detail without an error is a separate case and becomes the 404 below.
    const QJsonObject detail = approvalDetailJson(caller, tenantId, corpId, requestId, &detailErr, &detailStatus, true);
    if (!detailErr.isEmpty()) {
        fail(err, status, detailErr, detailStatus);
        return QJsonObject();
    }
    if (detail.isEmpty()) {
        fail(err, status, QStringLiteral("approval_not_found"), 404);
        return QJsonObject();
    }
    const QString approvalType = detail.value(QStringLiteral("approvalType")).toString();
    const QString targetId = detail.value(QStringLiteral("targetId")).toString();
    const QJsonObject payload = detail.value(QStringLiteral("payload")).toObject();

    QJsonObject request{{QStringLiteral("corpId"), corpId},
                        {QStringLiteral("fileId"), fileId},
                        {QStringLiteral("approvalRequestId"), requestId}};
    if (approvalType == approval::kTypeTaskSend) {
        // The payload's taskId wins over the approval's targetId. The file is not compared with
        // the task here; the request carries fileId, taskId and approvalRequestId together for
        // preview.open.
        const QString taskId = jsonStringValue(payload, QStringLiteral("taskId"), targetId);
        if (taskId.isEmpty()) {
            fail(err, status, QStringLiteral("missing_task_preview_target"), 400);
            return QJsonObject();
        }
        request.insert(QStringLiteral("sourceType"), QStringLiteral("task"));
        request.insert(QStringLiteral("taskId"), taskId);
    } else if (approvalType == approval::kTypeFileExtract) {
        bool listed = false;
        // Only files named in the extract's own payload pass: with fileIds ["a","b"] a request for
        // "c" ends in 404. Entries that are not strings never match.
        for (const QJsonValue& v : payload.value(QStringLiteral("fileIds")).toArray()) {
            if (v.isString() && v.toString() == fileId) {
                listed = true;
                break;
            }
        }
        if (!listed) {
            fail(err, status, QStringLiteral("file_not_found"), 404);
            return QJsonObject();
        }
        request.insert(QStringLiteral("sourceType"), QStringLiteral("library"));
    } else {
        fail(err, status, QStringLiteral("unsupported_approval_file_preview"), 400);
        return QJsonObject();
    }
    VyrnPreviewService preview(config, db);
    return preview.open(caller, request, err, status);
}
