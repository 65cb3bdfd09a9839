/*
 * Binds fixed /api/v2 paths to member functions of the organisation, directory import, workspace,
 * approval, preview and notification services. Registration only stores a handler for each path;
 * the service work happens later, per request, when the handler calls the stored member pointer.
 * Session routes go through the header's registerServiceBodyRoute template, while the
 * node-directory search takes a separate road whose caller is a peer node. Both roads keep their
 * own copy of the configuration, so a handler does not depend on the object passed in at start-up.
 */
#include "routes/vyrn_drogon_approval_directory_routes.h"

#include "admin/vyrn_directory_import.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_read_only_route.h"
#include "routes/vyrn_node_body_route.h"
#include "preview/vyrn_preview_service.h"
#include "workspace/vyrn_notification.h"
#include "workspace/vyrn_workspace_service.h"

// The template drops `useExistingTransaction` only when the member pointer equals approvalSubmit.
// This route passes approvalRouteAction, so that key, if sent, reaches the service.
void registerApprovalActionRoute(const VyrnConfig& config, const QString& path)
{
    registerServiceBodyRoute<VyrnApprovalService>(config, path, &VyrnApprovalService::approvalRouteAction);
}

// The const in DirectoryNodeBodyCall makes the compiler refuse a non-const method, but a const
// method can still write to the database. Check that by hand before passing a new operation here.
void registerDirectoryNodeBodyRoute(const VyrnConfig& configIn, const QString& path, DirectoryNodeBodyCall call)
{
    // The handler runs after this function has returned, so it must capture a value and not refer
    // to the caller's object.
    const VyrnConfig config = configIn;
    // The road writes nothing and has no effect a second run would repeat (the peer's authentication only reads
    // files and the configuration, refusals are answered without an audit row, and the directory call only reads),
    // so the I/O thread may answer it itself (gateway/vyrn_read_only_route.h).
    vyrnDrogonRegisterReadOnlyHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnAnswerNodeBodyRoute<VyrnOrgService>(config, request, reply, call);
        },
        vyrnDrogonGetPostMethods());
}

void registerApprovalDirectoryRouteFile(const VyrnConfig& config)
{
    // Each helper's prefix ends in a slash, so a tail starts without one:
    // contacts("groups/search") gives "/api/v2/contacts-groups/groups/search". Tails are read as
    // Latin-1, so keep them plain ASCII.
    const auto contacts = [](const char* tail) { return QStringLiteral("/api/v2/contacts-groups/") + QLatin1String(tail); };
    const auto files = [](const char* tail) { return QStringLiteral("/api/v2/files/") + QLatin1String(tail); };
    const auto approvals = [](const char* tail) { return QStringLiteral("/api/v2/approvals/") + QLatin1String(tail); };
    using Org = VyrnOrgService;
    using Ws = VyrnWorkspaceService;
    using Ap = VyrnApprovalService;
    using Nt = VyrnNotificationService;
    using Pv = VyrnPreviewService;

    // The template argument names the class built for each request. It cannot be deduced from the
    // call, so it is always written out, and it must fit the member pointer or the handler will
    // not compile.
    registerServiceBodyRoute<Org>(config, contacts("directory-contacts/search"), &Org::directoryUserSrh);
    registerServiceBodyRoute<Org>(config, contacts("directory-departments/search"), &Org::departmentTree);
    registerServiceBodyRoute<Org>(config, contacts("directory-departments/mutate"), &Org::departmentMutate);
    registerServiceBodyRoute<Org>(config, contacts("directory-import-templates/read-template"),
                                  &Org::directoryTemplate);
    registerServiceBodyRoute<VyrnDirectoryImportService>(config, contacts("directory-import-export/import"),
                                                         &VyrnDirectoryImportService::directoryImport);
    registerServiceBodyRoute<Org>(config, contacts("directory-import-export/export"), &Org::directoryExport);
    // The operation takes a peer node identifier where the session template would pass an
    // AuthUser, hence the other helper.
    registerDirectoryNodeBodyRoute(config, QStringLiteral("/api/v2/nodes-routing/node-directory/search"),
                                   &Org::remoteDirectoryUserSrh);

    registerServiceBodyRoute<Ws>(config, contacts("groups/search"), &Ws::workspaceSrh);
    registerServiceBodyRoute<Ws>(config, contacts("groups/apply"), &Ws::workspaceApply);
    registerServiceBodyRoute<Ws>(config, contacts("groups/read-detail"), &Ws::workspaceDetail);
    registerServiceBodyRoute<Ws>(config, contacts("groups/close"), &Ws::workspaceClose);
    registerServiceBodyRoute<Ws>(config, contacts("group-members/create"), &Ws::workspaceMemberAdd);
    registerServiceBodyRoute<Ws>(config, contacts("group-members/delete"), &Ws::workspaceMemberDel);
    // Group resources sit under the files prefix, yet the workspace service answers them like the
    // group routes around them.
    registerServiceBodyRoute<Ws>(config, files("group-resources/search"), &Ws::workspaceResourceSrh);
    registerServiceBodyRoute<Ws>(config, files("group-resources/share"), &Ws::workspaceResourceShare);
    registerServiceBodyRoute<Ws>(config, files("group-resources/delete"), &Ws::workspaceResourceDel);
    registerServiceBodyRoute<Ws>(config, contacts("group-transfers/search"), &Ws::workspaceTransferSrh);

    // The template recognises a submission by this exact member pointer, not by the path. A
    // wrapper method registered in its place would receive `useExistingTransaction` untouched.
    registerServiceBodyRoute<Ap>(config, approvals("approval-requests/submit"), &Ap::approvalSubmit);
    registerServiceBodyRoute<Ap>(config, approvals("approval-requests/search"), &Ap::approvalSrh);
    registerServiceBodyRoute<Ap>(config, approvals("approval-requests/approve"), &Ap::approvalApprove);
    registerServiceBodyRoute<Ap>(config, approvals("approval-requests/reject"), &Ap::approvalReject);
    registerServiceBodyRoute<Ap>(config, approvals("approval-requests/cancel"), &Ap::approvalCancel);
    registerServiceBodyRoute<Pv>(config, approvals("approval-materials/preview"), &Pv::approvalMaterialPreview);
    // This path lies in the storage tree, outside the approvals prefix, so it is spelled out in
    // full.
    registerServiceBodyRoute<Ap>(config, QStringLiteral("/api/v2/storage/approval-attachments/preflight"),
                                 &Ap::approvalMaterialStoragePreflight);
    registerServiceBodyRoute<Pv>(config, approvals("approval-files/preview"), &Pv::approvalOriginalFilePreview);
    registerServiceBodyRoute<Ap>(config, approvals("approval-policies/preview"), &Ap::approvalPolicyPreview);
    registerServiceBodyRoute<Ap>(config, approvals("approval-policies/read"), &Ap::approvalPolicy);
    registerServiceBodyRoute<Ap>(config, approvals("approval-policies/update"), &Ap::approvalPolicyMod);
    registerServiceBodyRoute<Ap>(config, approvals("approval-requests/read-detail"), &Ap::approvalDetail);
    registerApprovalActionRoute(config, approvals("approval-requests/route-action"));
    registerServiceBodyRoute<Ap>(config, approvals("approval-requests/reassign"), &Ap::approvalReassign);
    registerServiceBodyRoute<Ap>(config, approvals("approval-provenance/search"), &Ap::approvalProvenancePairs);

    registerServiceBodyRoute<Nt>(config, QStringLiteral("/api/v2/notifications/menu-counts/read"),
                                 &Nt::notificationCounts);
    registerServiceBodyRoute<Nt>(config, QStringLiteral("/api/v2/notifications/menu-counts/clear"),
                                 &Nt::clearNotificationMenu);
}
