#include "routes/vyrn_antivirus_routes.h"

#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "security/vyrn_antivirus.h"

void registerAntivirusDiagnosticsRoutes(const VyrnConfig& configIn)
{
    const VyrnConfig config = configIn;
    vyrnDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/files/virus-scan-diagnostics/search"),
        [config](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<VyrnAntivirusService>(
                config, request, std::move(reply),
                [](VyrnAntivirusService& antivirus, const AuthUser& caller, const QJsonObject& body, QString* err,
                   int* status) { return antivirus.adminScanDiagnostics(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
}
