/*
 * Binds the policy-rule and transfer URLs to member functions of the policy, task and admin
 * services. A route helper stores the config and a member pointer in a handler at registration.
 * When a request arrives, most handlers go through dispatch, which builds the service for that one
 * call, runs the operation and then an audit hook, and hands the result back to the shared
 * dispatcher. The delete, upload-capabilities and chunk-manifest routes use the gateway's own
 * helpers instead and have no such hook. What distinguishes one route from another is fixed at
 * registration: path, operation, body rule, audit kind or side.
 */
#include "routes/vyrn_drogon_batch8_task_transfer_control_routes.h"

#include "admin/vyrn_admin_service.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "policy/vyrn_access_policy.h"
#include "policy/vyrn_policy_preview_audit.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_transfer_audit.h"

namespace {

using Batch8TaskBodyCall = QJsonObject (VyrnTaskService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
using Batch8PolicyBodyCall = QJsonObject (VyrnPolicyService::*)(const AuthUser&, const QJsonObject&, QString*, int*);

// Compared with the registered path to decide whether a policy call gets a preview audit record.
// It has to stay equal to the prefix plus "preview" put together in the registration function
// below; if only one of the two changed, previews would still be answered but no longer recorded.
const QString kPolicyPreviewPath = QStringLiteral("/api/v2/policies/policy-rules/preview");

// The task routes' invocation with the extra event between the operation and the user-operation audit.
template <typename Service, typename Call, typename After>
void dispatch(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply,
              VyrnDrogonBodyRule rule, Call call, After after)
{
    // The operation captures config, call, after and request by reference, so it relies on being
    // run before this function returns.
    vyrnDrogonDispatchService(
        config, request, std::move(reply), rule,
        [&config, &call, &after, &request](QSqlDatabase db, const AuthUser& caller, const QJsonObject& body,
                                           QString* err, int* status) {
            // Declared outside the inner block because the hook and the return still need it once
            // the service is gone.
            QJsonObject result;
            {
                // The block ends the service's life before the hook runs, so the audit step never
                // overlaps with a live service object.
                Service service(config, db);
                result = call(service, caller, body, err, status);
            }
            // Runs after success and failure alike. The hook tells them apart by the error text,
            // which is empty on success; the status is not passed to it.
            after(caller, body, result, *err, vyrnDrogonClientIp(*request));
            return result;
        },
        authorizeDeclaredRequest);
}

// Ties one task operation to a path with a mandatory JSON body. The audit kind is handed to
// recordTaskTransferAudit as it is, None included: this helper does not filter, so the recorder
// has to deal with None.
void registerBatch8TaskRequiredBodyRoute(const VyrnConfig& config, const QString& path, Batch8TaskBodyCall call,
                                         VyrnTaskAuditKind kind)
{
    // The config is captured by value, so the handler owns its copy and the hook inside can refer
    // to it safely after registration has returned.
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
                    recordTaskTransferAudit(config, kind, caller, clientIp, body, result, err);
                });
        },
        vyrnDrogonGetPostMethods());
}

// Ties one policy operation to a path whose body may be missing. The path is captured along with
// the operation because the hook needs it to recognise the preview route.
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
                    // Every policy route shares this hook, so the others leave here:
                    // ".../policy-rules/search" returns at once, while ".../policy-rules/preview"
                    // goes on to the record.
                    if (path != kPolicyPreviewPath)
                        return;
                    recordPolicyPreviewAudit(config, caller, clientIp, result, err);
                });
        },
        vyrnDrogonGetPostMethods());
}

// Both delete routes end in the same taskDelete; the side tells it which list is meant. It is
// fixed at registration, "recv" for inbound and "send" for outbound, and is passed beside the body
// rather than read from it here.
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

void registerVyrnDrogonBatch8TaskTransferControlRoutes(const VyrnConfig& config)
{
    // The prefixes end in a slash and the route names have none, so "create" becomes
    // "/api/v2/policies/policy-rules/create".
    const QString policy = QStringLiteral("/api/v2/policies/policy-rules/");
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("read-catalog"),
                                         &VyrnPolicyService::policyCatalog);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("search"), &VyrnPolicyService::policySrh);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("create"), &VyrnPolicyService::policyAdd);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("update"), &VyrnPolicyService::policyMod);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("delete"), &VyrnPolicyService::policyDel);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("enable"), &VyrnPolicyService::policyEnable);
    // This path must match kPolicyPreviewPath exactly, or the preview record is skipped.
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("preview"),
                                         &VyrnPolicyService::policyPreview);
    registerBatch8PolicyBodyOrEmptyRoute(config, policy + QStringLiteral("reorder"),
                                         &VyrnPolicyService::policyReorder);

    const QString inbound = QStringLiteral("/api/v2/transfers/inbound-transfers/");
    registerBatch8AdminTaskDeleteRequiredBodyRoute(config, inbound + QStringLiteral("delete"), QStringLiteral("recv"));
    registerBatch8TaskRequiredBodyRoute(config, inbound + QStringLiteral("search"), &VyrnTaskService::recvSrh,
                                        VyrnTaskAuditKind::None);

    const QString outbound = QStringLiteral("/api/v2/transfers/outbound-transfers/");
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("acknowledge"), &VyrnTaskService::sendAck,
                                        VyrnTaskAuditKind::SendAck);
    // The get-only route's declaration row names no audit action, so the dispatch's user-operation audit records
    // nothing for it.
    vyrnDrogonRegisterBodyRoute<VyrnTaskService>(config, outbound + QStringLiteral("upload-capabilities"),
                                                 &VyrnTaskService::uploadCapabilities, VyrnDrogonBodyRule::Optional,
                                                 vyrnDrogonGetMethods());
    // The two chunk-manifest routes accept POST only, unlike the neighbouring routes that go
    // through the local helpers and also answer GET.
    vyrnDrogonRegisterBodyRoute<VyrnTaskService>(config, outbound + QStringLiteral("chunk-manifest/batch"),
                                                 &VyrnTaskService::chunkManifestBatch, VyrnDrogonBodyRule::Required,
                                                 vyrnDrogonPostMethods());
    vyrnDrogonRegisterBodyRoute<VyrnTaskService>(config, outbound + QStringLiteral("chunk-manifest/commit"),
                                                 &VyrnTaskService::chunkManifestCommit, VyrnDrogonBodyRule::Required,
                                                 vyrnDrogonPostMethods());
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("create"), &VyrnTaskService::sendAdd,
                                        VyrnTaskAuditKind::SendAdd);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("security-pipeline-skeleton"),
                                        &VyrnTaskService::securityPipelineSkeleton, VyrnTaskAuditKind::None);
    // The public name "mutate" stands for one operation only, the cloning of deliveries, and is
    // audited under that kind.
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("mutate"),
                                        &VyrnTaskService::sendCloneDeliveries, VyrnTaskAuditKind::SendCloneDeliveries);
    registerBatch8AdminTaskDeleteRequiredBodyRoute(config, outbound + QStringLiteral("delete"),
                                                   QStringLiteral("send"));
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("resume"), &VyrnTaskService::sendResume,
                                        VyrnTaskAuditKind::None);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("search"), &VyrnTaskService::sendSrh,
                                        VyrnTaskAuditKind::None);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("cancel"), &VyrnTaskService::taskCancel,
                                        VyrnTaskAuditKind::TaskCancel);
    registerBatch8TaskRequiredBodyRoute(config, outbound + QStringLiteral("retry"), &VyrnTaskService::taskRetry,
                                        VyrnTaskAuditKind::TaskRetry);
}
