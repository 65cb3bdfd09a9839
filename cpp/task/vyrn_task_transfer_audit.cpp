/*
 * Turns the outcome of a transfer request into at most one audit event and hands it to the
 * best-effort audit writer. recordTaskTransferAudit gets the event from taskTransferAuditEvent and
 * writes it only when its eventType was filled in, so an empty eventType is the signal that there
 * is nothing to record. Success is read from the error text alone, and that one test sets the
 * severity, the status and the event name together. Members of the request and the result pass
 * through readers that replace a wrongly typed value with a default, so a malformed body still
 * yields an event.
 */
#include "task/vyrn_task_transfer_audit.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

namespace {

// Members read strictly by JSON type: other types read as empty, 0 or false.
QString textMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : QString();
}

int int32Member(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // The range is checked before the cast because converting a double that int cannot hold is
    // undefined in C++. 3.0 gives 3, while 2.5 and 3000000000 give 0, so a 0 in the details can
    // also stand for an unusable value.
    if (!std::isfinite(d) || std::trunc(d) != d || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(d);
}

bool boolMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    return v.isBool() && v.toBool();
}

}  // namespace

AuditEvent taskTransferAuditEvent(const VyrnConfig& config, VyrnTaskAuditKind kind, const AuthUser& caller,
                                  const QString& clientIp, const QJsonObject& body, const QJsonObject& result,
                                  const QString& err)
{
    AuditEvent event;
    const bool success = err.isEmpty();
    if (kind == VyrnTaskAuditKind::None)
        return event;
    // An acknowledgement that succeeded without finishing its file leaves here with eventType
    // still empty, so a file of many chunks does not record one event per chunk. A failed one goes
    // on whatever the result holds.
    if (kind == VyrnTaskAuditKind::SendAck && success && !boolMember(result, QStringLiteral("fileDone")))
        return event;
    event.severity = success ? QStringLiteral("info") : QStringLiteral("warning");
    const QJsonValue corp = body.value(QStringLiteral("corpId"));
    // A string in the body wins even when it is empty; the caller's corpId is used only when the
    // member is missing or of another type.
    event.corpId = corp.isString() ? corp.toString() : caller.corpId;
    event.nodeId = config.nodeId;
    event.userId = caller.userId;
    event.username = caller.username;
    event.sourceIp = clientIp;
    event.status = success ? QStringLiteral("success") : QStringLiteral("failure");
    event.errorCode = err;
    const QString callerAddress = QStringLiteral("%1@%2").arg(caller.username, config.nodeId);
    switch (kind) {
    case VyrnTaskAuditKind::SendAck:
        event.eventType = success ? QStringLiteral("send.file.complete") : QStringLiteral("send.ack.failure");
        event.taskId = textMember(body, QStringLiteral("taskId"));
        event.fileId = textMember(body, QStringLiteral("fileId"));
        event.details = QJsonObject{{QStringLiteral("chunkIdx"), int32Member(body, QStringLiteral("chunkIdx"))},
                                    {QStringLiteral("chunkFinCnt"), int32Member(result, QStringLiteral("chunkFinCnt"))},
                                    {QStringLiteral("chunkCnt"), int32Member(result, QStringLiteral("chunkCnt"))}};
        break;
    case VyrnTaskAuditKind::SendAdd: {
        event.eventType = success ? QStringLiteral("send.add") : QStringLiteral("send.add.failure");
        // The id of an added task is taken from the result, not from the request, so it stays
        // empty when a failed add returns none.
        event.taskId = textMember(result, QStringLiteral("taskId"));
        event.srcNode = config.nodeId;
        event.srcAddress = callerAddress;
        event.dstAddress = textMember(body, QStringLiteral("dst"));
        event.details = QJsonObject{
            {QStringLiteral("subject"), textMember(body, QStringLiteral("subject"))},
            {QStringLiteral("dst"), event.dstAddress},
            {QStringLiteral("fileCnt"),
             int32Member(body.value(QStringLiteral("fileList")).toObject(), QStringLiteral("fileCnt"))}};
        break;
    }
    case VyrnTaskAuditKind::SendCloneDeliveries: {
        event.eventType =
            success ? QStringLiteral("send.clone_deliveries") : QStringLiteral("send.clone_deliveries.failure");
        const QJsonValue source = body.value(QStringLiteral("sourceTaskId"));
        // The fallback to taskId depends on the type, not the content: an empty sourceTaskId
        // string is kept as it is.
        event.taskId = source.isString() ? source.toString() : textMember(body, QStringLiteral("taskId"));
        event.srcNode = config.nodeId;
        event.srcAddress = callerAddress;
        // recipientCount counts the entries of the request and deliveryCount is what the operation
        // reported, so the two can differ.
        event.details = QJsonObject{
            {QStringLiteral("sourceTaskId"), event.taskId},
            {QStringLiteral("recipientCount"),
             static_cast<double>(body.value(QStringLiteral("recipients")).toArray().size())},
            {QStringLiteral("deliveryCount"), int32Member(result, QStringLiteral("deliveryCount"))}};
        break;
    }
    case VyrnTaskAuditKind::TaskCancel:
        event.eventType = success ? QStringLiteral("task.cancel") : QStringLiteral("task.cancel.failure");
        event.taskId = textMember(body, QStringLiteral("taskId"));
        event.details = QJsonObject{{QStringLiteral("existing"), boolMember(result, QStringLiteral("existing"))}};
        break;
    case VyrnTaskAuditKind::TaskRetry:
        event.eventType = success ? QStringLiteral("task.retry") : QStringLiteral("task.retry.failure");
        event.taskId = textMember(body, QStringLiteral("taskId"));
        event.details = QJsonObject{{QStringLiteral("status"), textMember(result, QStringLiteral("status"))}};
        break;
    // Already returned above; the case keeps the switch complete over the enum.
    case VyrnTaskAuditKind::None:
        break;
    }
    return event;
}

void recordTaskTransferAudit(const VyrnConfig& config, VyrnTaskAuditKind kind, const AuthUser& caller,
                             const QString& clientIp, const QJsonObject& body, const QJsonObject& result,
                             const QString& err)
{
    if (kind == VyrnTaskAuditKind::None)
        return;
    const AuditEvent event = taskTransferAuditEvent(config, kind, caller, clientIp, body, result, err);
    if (!event.eventType.isEmpty())
        auditBestEffort(config, event);
}
