/*
 * Binds the archive policy and record paths to VyrnArchiveService operations, one registration
 * call per path. No call passes a body rule or a method list, so a change to the helper's defaults
 * alters these routes together.
 */
#include "routes/vyrn_archive_routes.h"

#include "archive/vyrn_archive.h"
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

void registerArchiveRoutes(const VyrnConfig& config)
{
    vyrnDrogonRegisterBodyRoute<VyrnArchiveService>(
        config, QStringLiteral("/api/v2/files/archive-policies/read"), &VyrnArchiveService::archivePolicy);
    vyrnDrogonRegisterBodyRoute<VyrnArchiveService>(
        config, QStringLiteral("/api/v2/files/archive-policies/update"), &VyrnArchiveService::archivePolicyMod);
    vyrnDrogonRegisterBodyRoute<VyrnArchiveService>(
        config, QStringLiteral("/api/v2/files/archive-records/search"), &VyrnArchiveService::archiveRecordSrh);
    vyrnDrogonRegisterBodyRoute<VyrnArchiveService>(
        config, QStringLiteral("/api/v2/files/archive-records/retry"), &VyrnArchiveService::archiveRecordRetry);
}
