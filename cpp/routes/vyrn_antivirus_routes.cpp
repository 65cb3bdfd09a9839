/*
 * Binds the scan diagnostics path to its VyrnAntivirusService operation, leaving the body rule and
 * HTTP methods at the registration helper's defaults.
 */
#include "routes/vyrn_antivirus_routes.h"

#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "security/vyrn_antivirus.h"

void registerAntivirusDiagnosticsRoutes(const VyrnConfig& config)
{
    vyrnDrogonRegisterBodyRoute<VyrnAntivirusService>(
        config, QStringLiteral("/api/v2/files/virus-scan-diagnostics/search"),
        &VyrnAntivirusService::adminScanDiagnostics);
}
