#include "gateway/vyrn_drogon_registrar.h"

#include "gateway/vyrn_drogon_api_declarations.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QReadLocker>

#include <atomic>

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

}  // namespace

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
    static QReadWriteLock lock(QReadWriteLock::NonRecursive);
    return lock;
}

VyrnDrogonRouteHandler vyrnDrogonGuardDeclaredHandler(VyrnDrogonRouteHandler handler)
{
    return [handler = std::move(handler)](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
        const QReadLocker shared(&vyrnDrogonRequestLock());
        handler(request, std::move(reply));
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
