/*
 * Binds the four outbound draft paths to members of one draft service, with local helpers
 * supplying the common path prefix and the stricter body settings.
 */
#include "routes/vyrn_drogon_remote_draft_routes.h"

#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

void registerVyrnDrogonRemoteDraftRoutes(const VyrnConfig& config)
{
    // Appends the tail to the common prefix: "read" becomes
    // /api/v2/transfers/outbound-drafts/read.
    const auto path = [](const char* tail) {
        return QStringLiteral("/api/v2/transfers/outbound-drafts/") + QLatin1String(tail);
    };
    using S = VyrnRemoteDraftService;
    const auto required = [&config](const QString& routePath, RemoteDraftCall call) {
        vyrnDrogonRegisterBodyRoute<S>(config, routePath, call, VyrnDrogonBodyRule::Required, vyrnDrogonPostMethods());
    };
    vyrnDrogonRegisterBodyRoute<S>(config, path("list"), &S::listDrafts);
    required(path("read"), &S::readDraft);
    required(path("save"), &S::saveDraft);
    required(path("delete"), &S::deleteDraft);
}
