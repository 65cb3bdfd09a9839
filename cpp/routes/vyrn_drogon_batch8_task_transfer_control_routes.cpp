#include "routes/vyrn_drogon_batch8_task_transfer_control_routes.h"

#include "admin/vyrn_admin_service.h"
#include "audit/vyrn_audit_shared.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "policy/vyrn_access_policy.h"
#include "task/vyrn_task.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

namespace {

using Batch8TaskBodyCall = QJsonObject (VyrnTaskService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
using Batch8PolicyBodyCall = QJsonObject (VyrnPolicyService::*)(const AuthUser&, const QJsonObject&, QString*, int*);

const QString kPolicyPreviewPath = QStringLiteral("/api/v2/policies/policy-rules/preview");

// Writes one extra event on a connection of its own, after the request's transaction has ended (on the request's
// connection it could wait on its own write lock). Never fails the request.
void auditBestEffort(const VyrnConfig& config, const AuditEvent& event)
{
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        qWarning("drogon batch8 audit db err %s", qUtf8Printable(err));
        return;
    }
    if (!writeAuditEventShared(config, db.database(), event, &err))
        qWarning("drogon batch8 audit write err %s", qUtf8Printable(err));
}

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

// The task routes' invocation with the extra event between the operation and the user-operation audit.
template <typename Service, typename Call, typename After>
void dispatch(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply,
              VyrnDrogonBodyRule rule, Call call, After after)
{
    vyrnDrogonDispatchService(
        config, request, std::move(reply), rule,
        [&config, &call, &after, &request](QSqlDatabase db, const AuthUser& caller, const QJsonObject& body,
                                           QString* err, int* status) {
            QJsonObject result;
            {
                Service service(config, db);
                result = call(service, caller, body, err, status);
            }
            after(caller, body, result, *err, vyrnDrogonClientIp(*request));
            return result;
        },
        authorizeDeclaredRequest);
}

void registerBatch8TaskRequiredBodyRoute(const VyrnConfig& config, const QString& path, Batch8TaskBodyCall call,
                                         Batch8AuditKind kind)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call, kind](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            dispatch<VyrnTaskService>(
                config, request, std::move(reply), VyrnDrogonBodyRule::Required,
                [call](VyrnTaskService& s, const AuthUser& u, const QJsonObject& b, QString* e, int* st) {
                    return (s.*call)(u, b, e, st);
                },
                [&config, kind](const AuthUser& caller, const QJsonObject& body, const QJsonObject& result,
                                const QString& err, const QString& clientIp) {
                    if (kind == Batch8AuditKind::None)
                        return;
                    const AuditEvent event = batch8TaskAuditEvent(config, kind, caller, clientIp, body, result, err);
                    if (!event.eventType.isEmpty())
                        (auditBestEffort)(config, event);
                });
        },
        vyrnDrogonGetPostMethods());
}

void registerBatch8TaskPostOnlyRequiredBodyRoute(const VyrnConfig& config, const QString& path,
                                                 Batch8TaskBodyCall call)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallRequiredBodyService<VyrnTaskService>(
                config, request, std::move(reply),
                [call](VyrnTaskService& s, const AuthUser& u, const QJsonObject& b, QString* e, int* st) {
                    return (s.*call)(u, b, e, st);
                });
        },
        vyrnDrogonPostMethods());
}

// The get-only route's declaration row names no audit action, so the dispatch's user-operation audit records
// nothing for it.
void registerBatch8TaskGetOnlyBodyOrEmptyRoute(const VyrnConfig& config, const QString& path, Batch8TaskBodyCall call)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<VyrnTaskService>(
                config, request, std::move(reply),
                [call](VyrnTaskService& s, const AuthUser& u, const QJsonObject& b, QString* e, int* st) {
                    return (s.*call)(u, b, e, st);
                });
        },
        vyrnDrogonGetMethods());
}

void registerBatch8PolicyBodyOrEmptyRoute(const VyrnConfig& config, const QString& path, Batch8PolicyBodyCall call)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, path, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            dispatch<VyrnPolicyService>(
                config, request, std::move(reply), VyrnDrogonBodyRule::Optional,
                [call](VyrnPolicyService& s, const AuthUser& u, const QJsonObject& b, QString* e, int* st) {
                    return (s.*call)(u, b, e, st);
                },
                [&config, &path](const AuthUser& caller, const QJsonObject&, const QJsonObject& result,
                                 const QString& err, const QString& clientIp) {
                    if (path != kPolicyPreviewPath)
                        return;
                    const AuditEvent event = batch8PolicyPreviewAuditEvent(config, caller, clientIp, result, err);
                    if (!event.eventType.isEmpty())
                        (auditBestEffort)(config, event);
                });
        },
        vyrnDrogonGetPostMethods());
}

void registerBatch8AdminTaskDeleteRequiredBodyRoute(const VyrnConfig& config, const QString& path,
                                                    const QString& side)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, side](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallRequiredBodyService<VyrnAdminService>(
                config, request, std::move(reply),
                [&side](VyrnAdminService& s, const AuthUser& u, const QJsonObject& b, QString* e, int* st) {
                    return s.taskDelete(u, b, side, e, st);
                });
        },
        vyrnDrogonGetPostMethods());
}

}  // namespace

AuditEvent batch8TaskAuditEvent(const VyrnConfig& config, Batch8AuditKind kind, const AuthUser& caller,
                                const QString& clientIp, const QJsonObject& body, const QJsonObject& result,
                                const QString& err)
{
    AuditEvent event;
    const bool success = err.isEmpty();
    if (kind == Batch8AuditKind::None)
        return event;
    if (kind == Batch8AuditKind::SendAck && success && !boolMember(result, QStringLiteral("fileDone")))
        return event;
    event.severity = success ? QStringLiteral("info") : QStringLiteral("warning");
    const QJsonValue corp = body.value(QStringLiteral("corpId"));
    event.corpId = corp.isString() ? corp.toString() : caller.corpId;
    event.nodeId = config.nodeId;
    event.userId = caller.userId;
    event.username = caller.username;
    event.sourceIp = clientIp;
    event.status = success ? QStringLiteral("success") : QStringLiteral("failure");
    event.errorCode = err;
    const QString callerAddress = QStringLiteral("%1@%2").arg(caller.username, config.nodeId);
    switch (kind) {
    case Batch8AuditKind::SendAck:
        event.eventType = success ? QStringLiteral("send.file.complete") : QStringLiteral("send.ack.failure");
        event.taskId = textMember(body, QStringLiteral("taskId"));
        event.fileId = textMember(body, QStringLiteral("fileId"));
        event.details = QJsonObject{{QStringLiteral("chunkIdx"), int32Member(body, QStringLiteral("chunkIdx"))},
                                    {QStringLiteral("chunkFinCnt"), int32Member(result, QStringLiteral("chunkFinCnt"))},
                                    {QStringLiteral("chunkCnt"), int32Member(result, QStringLiteral("chunkCnt"))}};
        break;
    case Batch8AuditKind::SendAdd: {
        event.eventType = success ? QStringLiteral("send.add") : QStringLiteral("send.add.failure");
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
    case Batch8AuditKind::SendCloneDeliveries: {
        event.eventType =
            success ? QStringLiteral("send.clone_deliveries") : QStringLiteral("send.clone_deliveries.failure");
        const QJsonValue source = body.value(QStringLiteral("sourceTaskId"));
        event.taskId = source.isString() ? source.toString() : textMember(body, QStringLiteral("taskId"));
        event.srcNode = config.nodeId;
        event.srcAddress = callerAddress;
        event.details = QJsonObject{
            {QStringLiteral("sourceTaskId"), event.taskId},
            {QStringLiteral("recipientCount"),
             static_cast<double>(body.value(QStringLiteral("recipients")).toArray().size())},
            {QStringLiteral("deliveryCount"), int32Member(result, QStringLiteral("deliveryCount"))}};
        break;
    }
    case Batch8AuditKind::TaskCancel:
        event.eventType = success ? QStringLiteral("task.cancel") : QStringLiteral("task.cancel.failure");
        event.taskId = textMember(body, QStringLiteral("taskId"));
        event.details = QJsonObject{{QStringLiteral("existing"), boolMember(result, QStringLiteral("existing"))}};
        break;
    case Batch8AuditKind::TaskRetry:
        event.eventType = success ? QStringLiteral("task.retry") : QStringLiteral("task.retry.failure");
        event.taskId = textMember(body, QStringLiteral("taskId"));
        event.details = QJsonObject{{QStringLiteral("status"), textMember(result, QStringLiteral("status"))}};
        break;
    case Batch8AuditKind::None:
        break;
    }
    return event;
}

AuditEvent batch8PolicyPreviewAuditEvent(const VyrnConfig& config, const AuthUser& caller, const QString& clientIp,
                                         const QJsonObject& result, const QString& err)
{
    AuditEvent event;
    if (!err.isEmpty())
        return event;
    const QString effect = textMember(result, QStringLiteral("effect"));
    const bool deny = effect == QLatin1String("deny");
    event.eventType = QStringLiteral("policy.preview");
    event.severity = boolMember(result, QStringLiteral("auditOnly")) || deny ? QStringLiteral("warning")
                                                                             : QStringLiteral("info");
    event.corpId = caller.corpId;
    event.userId = caller.userId;
    event.username = caller.username;
    event.nodeId = config.nodeId;
    event.sourceIp = clientIp;
    event.status = effect;
    event.errorCode = deny ? QStringLiteral("permission_denied") : QString();
    event.details = result;
    return event;
}

void registerVyrnDrogonBatch8TaskTransferControlRoutes(const VyrnConfig& config)
{
    const QString policy = QStringLiteral("/api/v2/policies/policy-rules/");
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("read-catalog"),
                                         &VyrnPolicyService::policyCatalog);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("search"), &VyrnPolicyService::policySrh);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("create"), &VyrnPolicyService::policyAdd);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("update"), &VyrnPolicyService::policyMod);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("delete"), &VyrnPolicyService::policyDel);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("enable"), &VyrnPolicyService::policyEnable);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("preview"),
                                         &VyrnPolicyService::policyPreview);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("reorder"),
                                         &VyrnPolicyService::policyReorder);

    const QString inbound = QStringLiteral("/api/v2/transfers/inbound-transfers/");
    registerBatch8AdminTaskDeleteRequiredBodyRoute(config, inbound + QStringLiteral("delete"), QStringLiteral("recv"));
    registerBatch8TaskRequiredBodyRoute(config, inbound + QStringLiteral("search"), &VyrnTaskService::recvSrh,
                                        Batch8AuditKind::None);

    const QString outbound = QStringLiteral("/api/v2/transfers/outbound-transfers/");
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("acknowledge"), &VyrnTaskService::sendAck,
                                        Batch8AuditKind::SendAck);
    registerBatch8TaskGetOnlyBodyOrEmptyRoute(config, outbound + QStringLiteral("upload-capabilities"),
                                              &VyrnTaskService::uploadCapabilities);
    registerBatch8TaskPostOnlyRequiredBodyRoute(config, outbound + QStringLiteral("chunk-manifest/batch"),
                                                &VyrnTaskService::chunkManifestBatch);
    registerBatch8TaskPostOnlyRequiredBodyRoute(config, outbound + QStringLiteral("chunk-manifest/commit"),
                                                &VyrnTaskService::chunkManifestCommit);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("create"), &VyrnTaskService::sendAdd,
                                        Batch8AuditKind::SendAdd);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("security-pipeline-skeleton"),
                                        &VyrnTaskService::securityPipelineSkeleton, Batch8AuditKind::None);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("mutate"),
                                        &VyrnTaskService::sendCloneDeliveries, Batch8AuditKind::SendCloneDeliveries);
    registerBatch8AdminTaskDeleteRequiredBodyRoute(config, outbound + QStringLiteral("delete"),
                                                   QStringLiteral("send"));
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("resume"), &VyrnTaskService::sendResume,
                                        Batch8AuditKind::None);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("search"), &VyrnTaskService::sendSrh,
                                        Batch8AuditKind::None);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("cancel"), &VyrnTaskService::taskCancel,
                                        Batch8AuditKind::TaskCancel);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("retry"), &VyrnTaskService::taskRetry,
                                        Batch8AuditKind::TaskRetry);
}
