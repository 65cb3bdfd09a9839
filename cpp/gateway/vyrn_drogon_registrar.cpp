#include "gateway/vyrn_drogon_registrar.h"

#include "core/vyrn_drogon_api_declarations.h"
#include "db/vyrn_db_budget.h"
#include "gateway/vyrn_read_only_route.h"
#include "http/http_kept_reply.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

namespace {

struct RouteRegistry {
    QMutex mutex;
    QHash<QString, QString> ownerByPath;
    QHash<QString, VyrnDrogonMethods> methodsByPath;
};

RouteRegistry& routeRegistry()
{
    static RouteRegistry registry;
    return registry;
}

std::atomic<zhttp::HttpApp*> g_app{nullptr};

zhttp::HttpResponse internalErrorResponse()
{
    zhttp::HttpResponse response(500);
    response.setContentType("application/json; charset=utf-8");
    response.setBody(R"({"err":"internal_error"})");
    return response;
}

// One guarded request on a pool thread: the route handler, answered 500 when it throws before answering.
void runGuardedRequest(const VyrnDrogonRouteHandler& handler, const VyrnDrogonRequestPtr& request,
                       VyrnDrogonCallback& reply)
{
    const char* failure = nullptr;
    std::string what;
    try {
        handler(request, std::move(reply));
    } catch (const std::exception& e) {
        failure = "threw";
        what = e.what();
    } catch (...) {
        failure = "threw a non-standard exception";
    }
    if (failure) {
        qWarning("HTTP handler for %s %s %s%s%s", request->method().constData(), request->path().constData(), failure,
                 what.empty() ? "" : ": ", what.c_str());
        // A callback the handler took along and dropped has answered 500 already; one it left here answers now.
        if (reply.pending())
            reply(internalErrorResponse());
    }
}

std::atomic<std::int64_t> g_inlineBudgetNs{0};
std::atomic<std::uint64_t> g_inlineAnswered{0};
std::atomic<std::uint64_t> g_inlineHandedOn{0};

std::chrono::nanoseconds inlineReadBudget()
{
    const std::int64_t ns = g_inlineBudgetNs.load(std::memory_order_relaxed);
    return ns > 0 ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(kVyrnInlineReadBudget);
}

// A read-only request on the I/O thread that received it: true when it was answered here. The answer the handler
// gives is kept, not sent, until the whole run is known to be good; anything else leaves the request untouched
// for the pool, which runs the handler again from the start.
bool tryReadOnlyRequestInline(const VyrnDrogonRouteHandler& handler, const VyrnDrogonRequestPtr& request,
                              VyrnDrogonCallback& reply)
{
    auto kept = std::make_shared<std::optional<zhttp::HttpResponse>>();
    bool good = false;
    try {
        const VyrnDbReadBudget budget(inlineReadBudget());
        handler(request, zhttp::keepingReplyCallback(kept));
        good = !budget.spent() && !budget.metBusy();
    } catch (...) {
        good = false;  // the pool's run reports it
    }
    if (!good || !kept->has_value() || (*kept)->status() >= 500)
        return false;
    reply(std::move(**kept));
    return true;
}

}  // namespace

VyrnGuardedRequestPool& vyrnDrogonGuardedRequestPool()
{
    // Never destroyed, like the authentication pool: joining its threads during static destruction would run
    // their thread-exit clean-up (cached database connections) after Qt's own globals are gone.
    static VyrnGuardedRequestPool* pool = new VyrnGuardedRequestPool(kVyrnDrogonGuardedRequestThreads);
    return *pool;
}

zhttp::HttpApp& vyrnDrogonHttpApp()
{
    zhttp::HttpApp* app = g_app.load();
    return app ? *app : zhttp::HttpApp::instance();
}

void vyrnDrogonSetHttpApp(zhttp::HttpApp* app)
{
    g_app.store(app);
}

VyrnDrogonRouteHandler vyrnDrogonGuardDeclaredHandler(VyrnDrogonRouteHandler handler)
{
    auto shared = std::make_shared<const VyrnDrogonRouteHandler>(std::move(handler));
    return [shared](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
        // First in, first out: a request never overtakes one that arrived before it.
        vyrnDrogonGuardedRequestPool().start(
            [shared, request, reply = std::move(reply)]() mutable { runGuardedRequest(*shared, request, reply); });
    };
}

VyrnDrogonRouteHandler vyrnDrogonGuardReadOnlyHandler(VyrnDrogonRouteHandler handler)
{
    auto shared = std::make_shared<const VyrnDrogonRouteHandler>(std::move(handler));
    return [shared](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
        if (tryReadOnlyRequestInline(*shared, request, reply)) {
            g_inlineAnswered.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        g_inlineHandedOn.fetch_add(1, std::memory_order_relaxed);
        vyrnDrogonGuardedRequestPool().start(
            [shared, request, reply = std::move(reply)]() mutable { runGuardedRequest(*shared, request, reply); });
    };
}

void vyrnDrogonSetInlineReadBudgetForTesting(std::chrono::nanoseconds budget)
{
    g_inlineBudgetNs.store(budget.count(), std::memory_order_relaxed);
}

VyrnInlineReadCounts vyrnDrogonInlineReadCountsForTesting()
{
    VyrnInlineReadCounts counts;
    counts.answered = g_inlineAnswered.load(std::memory_order_relaxed);
    counts.handedOn = g_inlineHandedOn.load(std::memory_order_relaxed);
    return counts;
}

bool vyrnDrogonClaimRoute(const QString& path, const QString& owner)
{
    RouteRegistry& registry = routeRegistry();
    const QMutexLocker locker(&registry.mutex);
    const auto existing = registry.ownerByPath.constFind(path);
    if (existing != registry.ownerByPath.constEnd()) {
        if (existing.value() != owner) {
            qFatal("drogon route registration conflict path=%s existing_owner=%s owner=%s", qUtf8Printable(path),
                   qUtf8Printable(existing.value()), qUtf8Printable(owner));
        }
        return false;
    }
    registry.ownerByPath.insert(path, owner);
    return true;
}

namespace
{

// Registers a declared path, its handler wrapped by guard.
void registerDeclaredPath(const QString& path, VyrnDrogonRouteHandler (*guard)(VyrnDrogonRouteHandler),
                          VyrnDrogonRouteHandler handler, const VyrnDrogonMethods& methods)
{
    const QByteArray pathBytes = path.toUtf8();
    const VyrnApiDeclaration* row = findApiDeclaration(pathBytes);
    if (!row)
        qFatal("undeclared drogon API route path=%s", pathBytes.constData());
    if (!vyrnDrogonClaimRoute(path, QString::fromUtf8(row->owner)))
        return;
    QString err;
    if (!vyrnDrogonHttpApp().registerHandler(path, guard(std::move(handler)), methods, &err))
        qFatal("drogon route registration failed path=%s err=%s", pathBytes.constData(), qUtf8Printable(err));
    RouteRegistry& registry = routeRegistry();
    const QMutexLocker locker(&registry.mutex);
    registry.methodsByPath.insert(path, methods);
}

}  // namespace

void vyrnDrogonRegisterDeclaredHandler(const QString& path, VyrnDrogonRouteHandler handler,
                                       const VyrnDrogonMethods& methods)
{
    registerDeclaredPath(path, &vyrnDrogonGuardDeclaredHandler, std::move(handler), methods);
}

void vyrnDrogonRegisterReadOnlyHandler(const QString& path, VyrnDrogonRouteHandler handler,
                                       const VyrnDrogonMethods& methods)
{
    registerDeclaredPath(path, &vyrnDrogonGuardReadOnlyHandler, std::move(handler), methods);
}

void vyrnDrogonResetRouteRegistryForTesting()
{
    RouteRegistry& registry = routeRegistry();
    const QMutexLocker locker(&registry.mutex);
    registry.ownerByPath.clear();
    registry.methodsByPath.clear();
}

QHash<QString, VyrnDrogonMethods> vyrnDrogonRegisteredMethods()
{
    RouteRegistry& registry = routeRegistry();
    const QMutexLocker locker(&registry.mutex);
    return registry.methodsByPath;
}
