// The approval route file: the approval routes, and beside them the contacts directory, project workspace,
// node-directory and menu-count routes, 32 in all, each for GET and POST. Every path must have a declaration row
// (fatal at start-up otherwise, and on a path another owner registered); registering the file again in one
// process registers nothing.
#pragma once

#include "approval/vyrn_approval.h"
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "org/vyrn_org_service.h"

#include <QJsonObject>
#include <QString>

#include <type_traits>

// A directory operation that answers a peer node: the authenticated node's identifier instead of a caller.
using DirectoryNodeBodyCall = QJsonObject (VyrnOrgService::*)(const QString& peerNodeId, const QJsonObject& body,
                                                              QString* err, int* status) const;

// The 32 routes in their fixed order.
void registerApprovalDirectoryRouteFile(const VyrnConfig& config);

// A session route: the gate, the request's connection, the body (URL query items fill the keys it lacks), the
// service operation on a service built for the request, the user-operation audit and one reply. A submission
// that arrives here never runs inside a transaction of the caller's: `useExistingTransaction` is dropped.
template <typename Service, typename Call>
void registerServiceBodyRoute(const VyrnConfig& configIn, const QString& path, Call call)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<Service>(
                config, request, std::move(reply),
                [call](Service& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                       int* status) {
                    if constexpr (std::is_same_v<Service, VyrnApprovalService>) {
                        if (call == &VyrnApprovalService::approvalSubmit) {
                            QJsonObject own = body;
                            own.remove(QStringLiteral("useExistingTransaction"));
                            return (service.*call)(caller, own, err, status);
                        }
                    }
                    return (service.*call)(caller, body, err, status);
                });
        },
        vyrnDrogonGetPostMethods());
}

// The approval action route: the same road, calling approvalRouteAction with the body as it stands.
void registerApprovalActionRoute(const VyrnConfig& config, const QString& path);

// The peer-node road: body (400), connection (500), node authentication (its code and status), then the call.
// No session gate at request time and no user-operation audit. The call must only read: the road is answered on
// the I/O thread when it can be (gateway/vyrn_read_only_route.h).
void registerDirectoryNodeBodyRoute(const VyrnConfig& config, const QString& path, DirectoryNodeBodyCall call);
