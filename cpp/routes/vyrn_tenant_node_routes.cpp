/*
 * Binds a fixed table of paths to VyrnAdminService member functions. At start-up the table is
 * walked once, and each row's shape decides which methods are registered and whether a request
 * must bring a body. The handlers hold their own copy of the configuration and the member pointer,
 * so nothing of the registration call has to outlive it. Most rows run where the request arrives;
 * the target-node directory search is put on a separate thread pool, and its request and reply
 * travel there together in one shared item.
 */
#include "routes/vyrn_tenant_node_routes.h"

#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

#include <QThreadPool>

#include <exception>
#include <memory>

namespace {

// Methods and body rule of a registration.
enum class Shape {
    A,  // POST, body required
    B,  // GET, body optional
    C,  // GET and POST, body required
    D,  // GET and POST, body optional
};

// One row of the table. The path is a Latin-1 literal, and the shape is used twice: by methodsOf
// for the verbs and by requiresBody for the body rule.
struct TenantNodeRoute {
    const char* path;
    TenantNodeBodyCall call;
    Shape shape;
};

// C and D differ only in the body rule, so both leave the switch for the shared GET and POST
// answer. A shape added without a case of its own would get that answer too.
const VyrnDrogonMethods& methodsOf(Shape shape)
{
    switch (shape) {
    case Shape::A:
        return vyrnDrogonPostMethods();
    case Shape::B:
        return vyrnDrogonGetMethods();
    case Shape::C:
    case Shape::D:
        break;
    }
    return vyrnDrogonGetPostMethods();
}

bool requiresBody(Shape shape)
{
    return shape == Shape::A || shape == Shape::C;
}

// The pool the target-node directory searches wait for their peers on (up to 10 seconds each): four threads that
// never retire, and a queue without refusal. The request thread hands a search over and is free at once, so slow
// peers hold these four threads only. Never destroyed, like the request pool.
QThreadPool& targetDirectoryPool()
{
    // Built on first use and kept through a pointer that is not deleted: the destructor of a
    // QThreadPool waits for its running work, so a static pool object could hold up process exit
    // behind a slow peer.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(4);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// What a search needs after the request thread has returned. The shared pointer to it makes the
// queued lambda copyable, as the std::function taken by QThreadPool::start requires, while there
// is still one reply only.
struct PooledDirectorySearch {
    std::shared_ptr<const VyrnConfig> config;
    TenantNodeBodyCall call;
    VyrnDrogonRequestPtr request;
    VyrnDrogonCallback reply;
};

// The search runs on the directory pool, so a wait for the peer holds no request thread.
VyrnDrogonRouteHandler makeTargetDirectoryHandler(const VyrnConfig& configIn, TenantNodeBodyCall call)
{
    // One copy per handler, shared by its queued searches, so a request costs a reference count
    // and not a copy of the configuration.
    const auto config = std::make_shared<const VyrnConfig>(configIn);
    return [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
        auto item =
            std::make_shared<PooledDirectorySearch>(PooledDirectorySearch{config, call, request, std::move(reply)});
        targetDirectoryPool().start([item]() {
            // No caller stands above this lambda on a pool thread to turn an exception into a
            // response, so it is caught and logged here.
            try {
                auto invoke = [call = item->call](VyrnAdminService& service, const AuthUser& caller,
                                                  const QJsonObject& body, QString* err, int* status) {
                    return (service.*call)(caller, body, err, status);
                };
                vyrnDrogonCallBodyService<VyrnAdminService>(*item->config, item->request, std::move(item->reply),
                                                            invoke);
            } catch (const std::exception& e) {
                qWarning("target directory search threw: %s", e.what());
            } catch (...) {
                qWarning("target directory search threw a non-standard exception");
            }
            // Reached after a normal return as well as after a throw. std::move is only a cast, so
            // a callback that the call had not taken yet is still in the item and is answered with
            // 500 here; otherwise the client would wait for nothing.
            if (item->reply.pending())
                item->reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(QStringLiteral("internal_error"), 500)));
        });
    };
}

}  // namespace

VyrnDrogonRouteHandler makeTenantNodeBodyHandler(const VyrnConfig& configIn, TenantNodeBodyCall call, bool requireBody)
{
    // The handler outlives this call, so it captures a copy and not the caller's reference.
    const VyrnConfig config = configIn;
    return [config, call, requireBody](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
        // Adapts the member pointer to the plain callable that both dispatch helpers take.
        auto invoke = [call](VyrnAdminService& service, const AuthUser& caller, const QJsonObject& body, QString* err,
                             int* status) { return (service.*call)(caller, body, err, status); };
        if (requireBody)
            vyrnDrogonCallRequiredBodyService<VyrnAdminService>(config, request, std::move(reply), invoke);
        else
            vyrnDrogonCallBodyService<VyrnAdminService>(config, request, std::move(reply), invoke);
    };
}

void registerVyrnDrogonTenantNodeRoutes(const VyrnConfig& config)
{
    using S = VyrnAdminService;
    static const TenantNodeRoute routes[] = {
        {"/api/v2/admin/security/node-mtls/read", &S::nodeMtlsRead, Shape::B},
        {"/api/v2/admin/security/node-mtls/rotation/activate", &S::nodeMtlsIdentityActivate, Shape::A},
        {"/api/v2/admin/security/node-mtls/rotation/cancel", &S::nodeMtlsIdentityCancel, Shape::A},
        {"/api/v2/admin/security/node-mtls/rotation/finalize", &S::nodeMtlsIdentityFinalize, Shape::A},
        {"/api/v2/admin/security/node-mtls/rotation/prepare", &S::nodeMtlsIdentityPrepare, Shape::A},
        {"/api/v2/admin/security/node-mtls/rotation/rollback", &S::nodeMtlsIdentityRollback, Shape::A},
        {"/api/v2/admin/security/web-tls/read", &S::webTlsRead, Shape::B},
        {"/api/v2/admin/security/web-tls/import", &S::webTlsImport, Shape::A},
        {"/api/v2/admin/security/web-tls/enable", &S::webTlsEnable, Shape::A},
        {"/api/v2/nodes-routing/nodes/search-destination-node-srh", &S::destinationNodeSrh, Shape::D},
        {"/api/v2/nodes-routing/target-node-directory/search", &S::targetNodeDirectoryUserSrh, Shape::D},
        {"/api/v2/nodes-routing/nodes/create", &S::nodeAdd, Shape::C},
        {"/api/v2/nodes-routing/nodes/delete", &S::nodeDel, Shape::C},
        {"/api/v2/nodes-routing/nodes/retire-previous-certificate", &S::nodeRetirePreviousCertificate, Shape::C},
        {"/api/v2/nodes-routing/nodes/update", &S::nodeMod, Shape::C},
        {"/api/v2/nodes-routing/nodes/search-node-srh", &S::nodeSrh, Shape::C},
        {"/api/v2/organization-access/tenants/create", &S::tenantAdd, Shape::D},
        {"/api/v2/organization-access/tenants/delete", &S::tenantDel, Shape::D},
        {"/api/v2/organization-access/tenants/update", &S::tenantMod, Shape::D},
        {"/api/v2/nodes-routing/tenant-node-bindings/update", &S::tenantNodeMod, Shape::D},
        {"/api/v2/nodes-routing/tenant-node-bindings/search", &S::tenantNodeSrh, Shape::D},
        {"/api/v2/organization-access/tenants/search", &S::tenantSrh, Shape::D},
    };
    for (const TenantNodeRoute& route : routes) {
        // The pooled handler takes no body flag and treats the body as optional, which agrees with
        // this row's shape D. Changing the row to shape C would change nothing for it, as its
        // methods are the same and requiresBody is not asked.
        const bool pooled = route.call == &S::targetNodeDirectoryUserSrh;
        vyrnDrogonRegisterDeclaredHandler(
            QString::fromLatin1(route.path),
            pooled ? makeTargetDirectoryHandler(config, route.call)
                   : makeTenantNodeBodyHandler(config, route.call, requiresBody(route.shape)),
            methodsOf(route.shape));
    }
}
