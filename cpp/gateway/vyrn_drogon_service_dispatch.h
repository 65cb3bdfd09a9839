// The one road of a plain service route: authentication gate, the request's own database connection,
// the JSON body, the service operation, the user-operation audit and one JSON reply. Route files bind
// a path to a service operation with vyrnDrogonRegisterBodyRoute, or for a road of their own with
// vyrnDrogonCallBodyService or vyrnDrogonCallRequiredBodyService and vyrnDrogonRegisterDeclaredHandler, whose guard
// runs it on the request pool.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_auth_gate.h"
#include "gateway/vyrn_drogon_registrar.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <utility>

// How a dispatch reads the body: optional (blank is {}, URL query items fill missing keys) or a required
// JSON object (no query items).
enum class VyrnDrogonBodyRule { Optional, Required };

// The operation step of a dispatch: builds the service on the request's connection and calls it.
using VyrnDrogonServiceInvoke =
    std::function<QJsonObject(QSqlDatabase db, const AuthUser& caller, const QJsonObject& body, QString* err, int* status)>;

// The dispatch itself, with the gate passed in (the templates below pass authorizeDeclaredRequest).
// Replies exactly once; an exception from the operation passes to the HTTP layer, which answers 500.
void vyrnDrogonDispatchService(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                               VyrnDrogonCallback&& reply, VyrnDrogonBodyRule bodyRule,
                               const VyrnDrogonServiceInvoke& invoke, VyrnDeclaredRequestAuthorizer authorize);

// The operation step of a dispatch whose operation writes its reply body itself ({"data": ...} as JSON text; an
// empty text with no error is {"data":{}}).
using VyrnDrogonServiceTextInvoke = std::function<QByteArray(QSqlDatabase db, const AuthUser& caller,
                                                             const QJsonObject& body, QString* err, int* status)>;

// Where the operation's reads start. With authorizeDeclaredRequest the gate works on the request's connection either
// way (one database handle per request); another authorizer works on a connection of its own. Separate: the gate's
// read snapshot ends with the gate and the operation reads afresh. Shared (only with authorizeDeclaredRequest): the
// snapshot carries on through the operation's lookups (one read lock for the whole read-only road of a polled
// route); whatever writes on the connection ends it first, and it ends before the audit.
enum class VyrnDrogonGateReads { Separate, Shared };

// The same road as vyrnDrogonDispatchService with the operation's own reply text; an audited route's audit reads the
// result object back from that text.
void vyrnDrogonDispatchServiceText(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                                   VyrnDrogonCallback&& reply, VyrnDrogonBodyRule bodyRule,
                                   const VyrnDrogonServiceTextInvoke& invoke, VyrnDeclaredRequestAuthorizer authorize,
                                   VyrnDrogonGateReads reads = VyrnDrogonGateReads::Separate);

// A route body that may be left out (blank is {}, URL query items fill missing keys). Not a JSON object:
// replies 400 "bad_json" itself and answers false.
bool vyrnDrogonOptionalBodyOrReply(const zhttp::HttpRequest& request, QJsonObject* body, VyrnDrogonCallback& reply);

// The operation step of an anonymous dispatch: no caller.
using VyrnDrogonPublicServiceInvoke =
    std::function<QJsonObject(QSqlDatabase db, const QJsonObject& body, QString* err, int* status)>;

// The road of an anonymous service route: the body as above, "_publicClientIp" set to the server's view of the
// client (the member is always overwritten, so neither the body nor the query can choose it), the request's
// connection (500 with the open error), the operation and one JSON reply. No gate and no user-operation audit:
// the operation applies its own limits and records.
void vyrnDrogonDispatchPublicService(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                                     VyrnDrogonCallback&& reply, const VyrnDrogonPublicServiceInvoke& invoke);

// The gate, then the request's connection: false with the gate's code ("unauthorized" when it gave none)
// and status, or with the open error and 500. The connection is opened only for an accepted caller.
bool authorizeAndOpenDb(const VyrnConfig& config, const zhttp::HttpRequest& request, AuthUser* caller, VyrnDb* db,
                        QString* err, int* status);

// Call: QJsonObject(Service&, const AuthUser&, const QJsonObject& body, QString* err, int* status). The
// service is built per request from (const VyrnConfig&, QSqlDatabase) and dropped before the connection.
template <typename Service, typename Call>
void vyrnDrogonCallBodyService(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                               VyrnDrogonCallback&& reply, Call&& call)
{
    vyrnDrogonDispatchService(
        config, request, std::move(reply), VyrnDrogonBodyRule::Optional,
        [&config, &call](QSqlDatabase db, const AuthUser& caller, const QJsonObject& body, QString* err, int* status) {
            Service service(config, db);
            return call(service, caller, body, err, status);
        },
        authorizeDeclaredRequest);
}

template <typename Service, typename Call>
void vyrnDrogonCallRequiredBodyService(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                                       VyrnDrogonCallback&& reply, Call&& call)
{
    vyrnDrogonDispatchService(
        config, request, std::move(reply), VyrnDrogonBodyRule::Required,
        [&config, &call](QSqlDatabase db, const AuthUser& caller, const QJsonObject& body, QString* err, int* status) {
            Service service(config, db);
            return call(service, caller, body, err, status);
        },
        authorizeDeclaredRequest);
}

// Registers path for the methods on the plain service road of one member operation,
// QJsonObject (Service::*)(const AuthUser&, const QJsonObject& body, QString* err, int* status) [const]. The handler
// keeps its own copy of the configuration taken at registration.
template <typename Service, typename Operation>
void vyrnDrogonRegisterBodyRoute(const VyrnConfig& config, const QString& path, Operation operation,
                                 VyrnDrogonBodyRule bodyRule = VyrnDrogonBodyRule::Optional,
                                 const VyrnDrogonMethods& methods = vyrnDrogonGetPostMethods())
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, operation, bodyRule](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            const auto call = [operation](Service& service, const AuthUser& caller, const QJsonObject& body,
                                          QString* err, int* status) {
                return (service.*operation)(caller, body, err, status);
            };
            if (bodyRule == VyrnDrogonBodyRule::Required)
                vyrnDrogonCallRequiredBodyService<Service>(config, request, std::move(reply), call);
            else
                vyrnDrogonCallBodyService<Service>(config, request, std::move(reply), call);
        },
        methods);
}

// Call: QJsonObject(Service&, const QJsonObject& body, QString* err, int* status).
template <typename Service, typename Call>
void vyrnDrogonCallPublicBodyService(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                                     VyrnDrogonCallback&& reply, Call&& call)
{
    vyrnDrogonDispatchPublicService(
        config, request, std::move(reply),
        [&config, &call](QSqlDatabase db, const QJsonObject& body, QString* err, int* status) {
            Service service(config, db);
            return call(service, body, err, status);
        });
}
