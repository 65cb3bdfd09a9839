// Previews of what an approval concerns: an attachment of the request, or an original file behind a send task or
// a library extract. This side first works out, through the approval service, which file under which approval is
// meant, then checks the source and opens the preview like any other; the open's reply and refusals pass back
// unchanged.

#include "preview/vyrn_preview_service.h"

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

#include <QJsonArray>

namespace
{

// The third argument is a second key, not a default text: its value becomes the default of the
// lookup under the first key, and the empty string stands in when neither gives a value. Callers
// therefore test the result for emptiness.
QString textOr(const QJsonObject& body, const QString& key, const QString& fallback)
{
    return jsonStringValue(body, key, jsonStringValue(body, fallback, QString()));
}

}  // namespace

QJsonObject VyrnPreviewService::approvalMaterialPreview(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                        int* status)
{
    QString corpId;
    // A null tenant pointer is passed because only the corp is needed here; a refusal by the scope
    // check already fills err and status, so it is returned as it stands.
    if (!VyrnApprovalService(config, db).resolveApprovalScope(caller, body, &corpId, nullptr, err, status))
        return QJsonObject();
    const QString materialId = textOr(body, QStringLiteral("materialId"), QStringLiteral("id"));
    if (materialId.isEmpty()) {
        setErr(err, status, QStringLiteral("missing_material_id"), 400);
        return QJsonObject();
    }
    // The request is built afresh from the resolved corp and the id, so no other field of the
    // caller's body reaches the open.
    return open(caller,
                QJsonObject{{QStringLiteral("sourceType"), QStringLiteral("approval_material")},
                            {QStringLiteral("corpId"), corpId},
                            {QStringLiteral("materialId"), materialId}},
                err, status);
}

QJsonObject VyrnPreviewService::approvalOriginalFilePreview(const AuthUser& caller, const QJsonObject& body,
                                                            QString* err, int* status)
{
    VyrnApprovalService approvals(config, db);
    QString corpId;
    qint64 tenantId = 0;
    if (!approvals.resolveApprovalScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString requestId = textOr(body, QStringLiteral("requestId"), QStringLiteral("id"));
    const QString fileId = textOr(body, QStringLiteral("fileId"), QStringLiteral("file_id"));
    if (requestId.isEmpty() || fileId.isEmpty()) {
        setErr(err, status, QStringLiteral("missing_approval_file_preview_params"), 400);
        return QJsonObject();
    }
    // The detail call gets an error text of its own, because emptiness decides below whether it
    // failed; text already in err would otherwise be taken for a failure.
    QString detailErr;
    int detailStatus = 200;
    const QJsonObject detail =
        approvals.approvalDetailJson(caller, tenantId, corpId, requestId, &detailErr, &detailStatus, true);
    if (!detailErr.isEmpty()) {
        setErr(err, status, detailErr, detailStatus);
        return QJsonObject();
    }
    // No error and no detail is a separate outcome, answered as 404 before any field is read from
    // the empty object.
    if (detail.isEmpty()) {
        setErr(err, status, QStringLiteral("approval_not_found"), 404);
        return QJsonObject();
    }
    const QString approvalType = detail.value(QStringLiteral("approvalType")).toString();
    const QString targetId = detail.value(QStringLiteral("targetId")).toString();
    const QJsonObject payload = detail.value(QStringLiteral("payload")).toObject();

    // These three fields are common to both kinds; the branches below add the source type, and the
    // task id where one applies.
    QJsonObject request{{QStringLiteral("corpId"), corpId},
                        {QStringLiteral("fileId"), fileId},
                        {QStringLiteral("approvalRequestId"), requestId}};
    if (approvalType == approval::kTypeTaskSend) {
        // The task named in the payload wins, and the approval's target id serves only as the
        // default.
        const QString taskId = jsonStringValue(payload, QStringLiteral("taskId"), targetId);
        if (taskId.isEmpty()) {
            setErr(err, status, QStringLiteral("missing_task_preview_target"), 400);
            return QJsonObject();
        }
        request.insert(QStringLiteral("sourceType"), QStringLiteral("task"));
        request.insert(QStringLiteral("taskId"), taskId);
    } else if (approvalType == approval::kTypeFileExtract) {
        bool listed = false;
        // The file id comes from the caller, so it must be among the files the approval itself
        // lists. With fileIds ["F1","F2"], "F2" passes and "F3" ends in 404. Entries that are not
        // strings are skipped: a number 7 does not match "7".
        for (const QJsonValue& v : payload.value(QStringLiteral("fileIds")).toArray()) {
            if (v.isString() && v.toString() == fileId) {
                listed = true;
                break;
            }
        }
        if (!listed) {
            setErr(err, status, QStringLiteral("file_not_found"), 404);
            return QJsonObject();
        }
        request.insert(QStringLiteral("sourceType"), QStringLiteral("library"));
    } else {
        setErr(err, status, QStringLiteral("unsupported_approval_file_preview"), 400);
        return QJsonObject();
    }
    return open(caller, request, err, status);
}
