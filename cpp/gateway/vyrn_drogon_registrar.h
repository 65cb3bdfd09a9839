// Registration of the declared routes: every path a route file registers must have a row in the
// route declaration table, one owner per path, and its handler runs on a pool thread, never on an
// HTTP I/O thread, so waiting for the database never holds up the liveness routes.
// Also the HTTP server object that all registrations go to.
#pragma once

#include "gateway/vyrn_guarded_request_pool.h"
#include "http/http_app.h"
#include "http/http_message.h"

#include <QHash>
#include <QString>

#include <functional>
#include <vector>

using VyrnDrogonRequestPtr = zhttp::HttpRequestPtr;
// The reply callback every handler receives and calls exactly once, from any thread.
using VyrnDrogonCallback = zhttp::ReplyCallback;
using VyrnDrogonRouteHandler = std::function<void(const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply)>;
using VyrnDrogonMethods = std::vector<zhttp::HttpMethod>;

// The method sets the route files choose from.
inline const VyrnDrogonMethods& vyrnDrogonGetPostMethods()
{
    static const VyrnDrogonMethods methods{zhttp::HttpMethod::Get, zhttp::HttpMethod::Post};
    return methods;
}
inline const VyrnDrogonMethods& vyrnDrogonPostMethods()
{
    static const VyrnDrogonMethods methods{zhttp::HttpMethod::Post};
    return methods;
}
inline const VyrnDrogonMethods& vyrnDrogonGetMethods()
{
    static const VyrnDrogonMethods methods{zhttp::HttpMethod::Get};
    return methods;
}

// The server object registrations go to: zhttp::HttpApp::instance() unless another one was set
// (an in-process test server). Set it only while nothing is being registered or served.
zhttp::HttpApp& vyrnDrogonHttpApp();
void vyrnDrogonSetHttpApp(zhttp::HttpApp* app);

// Registers one declared path (a pattern row's path as it stands) for the methods. Fatal when the
// path has no declaration row or another owner already registered it; the same owner again is a
// no-op. The handler is wrapped by vyrnDrogonGuardDeclaredHandler.
void vyrnDrogonRegisterDeclaredHandler(const QString& path, VyrnDrogonRouteHandler handler,
                                       const VyrnDrogonMethods& methods);

// Records `owner` as the owner of `path` (exactly as registered): true when the path is new, false when
// the same owner already holds it. Fatal when another owner holds it.
bool vyrnDrogonClaimRoute(const QString& path, const QString& owner);

// Hands each request to the guarded-request pool, which runs the handler there; a handler that throws
// without having answered is answered 500 "internal_error". Requests start in the order they arrive.
VyrnDrogonRouteHandler vyrnDrogonGuardDeclaredHandler(VyrnDrogonRouteHandler handler);

// The pool guarded handlers run on: a fixed number of threads that never retire, created on first use
// and never destroyed. Its queue is bounded by the server's open connections (one request each at a time).
inline constexpr int kVyrnDrogonGuardedRequestThreads = 16;
VyrnGuardedRequestPool& vyrnDrogonGuardedRequestPool();

// Tests only: forgets every recorded path -> owner pair, so one process can register a fresh server.
void vyrnDrogonResetRouteRegistryForTesting();

// The methods each declared path was registered for, keyed by the path as registered (the route
// listing reads them; the server itself never does).
QHash<QString, VyrnDrogonMethods> vyrnDrogonRegisteredMethods();
