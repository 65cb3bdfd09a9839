#include "gateway/vyrn_drogon_registrar.h"

#include "gateway/vyrn_drogon_api_declarations.h"
#include "gateway/vyrn_request_lock.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QReadLocker>

#include <atomic>
#include <exception>
#include <memory>

namespace {

struct RouteRegistry {
    QMutex mutex;
    QHash<QString, QString> ownerByPath;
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

thread_local bool t_holdsSharedSide = false;

// Marks the guarded handler's thread as holding the shared side, also when the handler throws.
struct SharedSideMark {
    SharedSideMark()
    {
        t_holdsSharedSide = true;
    }
    ~SharedSideMark()
    {
        t_holdsSharedSide = false;
    }
};

// One guarded request on a pool thread: the shared side of the request lock around the route handler.
void runGuardedRequest(const VyrnDrogonRouteHandler& handler, const VyrnDrogonRequestPtr& request,
                       VyrnDrogonCallback& reply)
{
    const char* failure = nullptr;
    std::string what;
    try {
        const QReadLocker shared(&vyrnDrogonRequestLock());
        const SharedSideMark mark;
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

QReadWriteLock& vyrnDrogonRequestLock()
{
    // Never destroyed, like the pool whose threads take it: a guarded request still releasing its shared side while
    // the process exits must not find the lock gone.
    static QReadWriteLock* lock = new QReadWriteLock(QReadWriteLock::NonRecursive);
    return *lock;
}

void vyrnDrogonRunHoldingSharedRequestLock(const std::function<void()>& work)
{
    const QReadLocker shared(&vyrnDrogonRequestLock());
    const SharedSideMark mark;
    work();
}

bool vyrnHoldsSharedRequestLock()
{
    return t_holdsSharedSide;
}

VyrnRequestLockYield::VyrnRequestLockYield()
{
    if (!t_holdsSharedSide)
        return;
    vyrnDrogonRequestLock().unlock();
    t_holdsSharedSide = false;
    released_ = true;
}

VyrnRequestLockYield::~VyrnRequestLockYield()
{
    if (!released_)
        return;
    vyrnDrogonRequestLock().lockForRead();
    t_holdsSharedSide = true;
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

void vyrnDrogonRegisterDeclaredHandler(const QString& path, VyrnDrogonRouteHandler handler,
                                       const VyrnDrogonMethods& methods)
{
    const QByteArray pathBytes = path.toUtf8();
    const VyrnApiDeclaration* row = findApiDeclaration(pathBytes);
    if (!row)
        qFatal("undeclared drogon API route path=%s", pathBytes.constData());
    if (!vyrnDrogonClaimRoute(path, QString::fromUtf8(row->owner)))
        return;
    QString err;
    if (!vyrnDrogonHttpApp().registerHandler(path, vyrnDrogonGuardDeclaredHandler(std::move(handler)), methods, &err))
        qFatal("drogon route registration failed path=%s err=%s", pathBytes.constData(), qUtf8Printable(err));
}

void vyrnDrogonResetRouteRegistryForTesting()
{
    RouteRegistry& registry = routeRegistry();
    const QMutexLocker locker(&registry.mutex);
    registry.ownerByPath.clear();
}
