#include "routes/vyrn_archive_routes.h"

#include "archive/vyrn_archive.h"
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

namespace
{

using ArchiveOperation = QJsonObject (VyrnArchiveService::*)(const AuthUser&, const QJsonObject&, QString*, int*);

void registerOne(const VyrnConfig& config, const QString& path, ArchiveOperation operation)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, operation](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<VyrnArchiveService>(
                config, request, std::move(reply),
                [operation](VyrnArchiveService& archive, const AuthUser& caller, const QJsonObject& body, QString* err,
                            int* status) { return (archive.*operation)(caller, body, err, status); });
        },
        vyrnDrogonGetPostMethods());
}

}  // namespace

void registerArchiveRoutes(const VyrnConfig& configIn)
{
    const VyrnConfig config = configIn;
    registerOne(config, QStringLiteral("/api/v2/files/archive-policies/read"), &VyrnArchiveService::archivePolicy);
    registerOne(config, QStringLiteral("/api/v2/files/archive-policies/update"), &VyrnArchiveService::archivePolicyMod);
    registerOne(config, QStringLiteral("/api/v2/files/archive-records/search"), &VyrnArchiveService::archiveRecordSrh);
    registerOne(config, QStringLiteral("/api/v2/files/archive-records/retry"), &VyrnArchiveService::archiveRecordRetry);
}
