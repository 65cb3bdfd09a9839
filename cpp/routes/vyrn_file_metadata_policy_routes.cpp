#include "routes/vyrn_file_metadata_policy_routes.h"

#include "admin/vyrn_admin_service.h"
#include "archive/vyrn_archive.h"
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "library/vyrn_file_metadata_service.h"
#include "library/vyrn_file_policy.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_filing_service.h"
#include "routes/vyrn_antivirus_routes.h"
#include "routes/vyrn_archive_routes.h"

namespace
{

// Each handler keeps its own copy of the configuration taken at registration.
template <typename Service>
void registerFileMetadataPolicyBodyRoute(const VyrnConfig& config, const QString& path,
                                         FileMetadataPolicyBodyCall<Service> call)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallBodyService<Service>(
                config, request, std::move(reply),
                [call](Service& service, const AuthUser& caller, const QJsonObject& body, QString* err, int* status) {
                    return (service.*call)(caller, body, err, status);
                });
        },
        vyrnDrogonGetPostMethods());
}

template <typename Service>
void registerFileMetadataPolicyRequiredBodyRoute(const VyrnConfig& config, const QString& path,
                                                 FileMetadataPolicyBodyCall<Service> call)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallRequiredBodyService<Service>(
                config, request, std::move(reply),
                [call](Service& service, const AuthUser& caller, const QJsonObject& body, QString* err, int* status) {
                    return (service.*call)(caller, body, err, status);
                });
        },
        vyrnDrogonGetPostMethods());
}

template <typename Service>
void registerFileMetadataPolicyPublicBodyRoute(const VyrnConfig& config, const QString& path,
                                               FileMetadataPolicyPublicBodyCall<Service> call)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            vyrnDrogonCallPublicBodyService<Service>(
                config, request, std::move(reply),
                [call](Service& service, const QJsonObject& body, QString* err, int* status) {
                    return (service.*call)(body, err, status);
                });
        },
        vyrnDrogonGetPostMethods());
}

}  // namespace

void registerVyrnDrogonFileMetadataPolicyRoutes(const VyrnConfig& configIn)
{
    const VyrnConfig config = configIn;
    // 1, 2: library file searches (the administrator's over send-task files, and the library's own).
    registerFileMetadataPolicyRequiredBodyRoute<VyrnAdminService>(
        config, QStringLiteral("/api/v2/files/library-files/search-vyrn-admin-service-file-srh"),
        &VyrnAdminService::fileSrh);
    registerFileMetadataPolicyBodyRoute<VyrnFileMetadataService>(
        config, QStringLiteral("/api/v2/files/library-files/search-vyrn-file-store-service-file-srh"),
        &VyrnFileMetadataService::fileSrh);
    // 3, 4: library file saving and deletion.
    registerFileMetadataPolicyBodyRoute<VyrnFileStoreService>(
        config, QStringLiteral("/api/v2/files/library-files/save-from-task"), &VyrnFileStoreService::fileSaveFromTask);
    registerFileMetadataPolicyBodyRoute<VyrnFileStoreService>(
        config, QStringLiteral("/api/v2/files/library-files/delete"), &VyrnFileStoreService::fileDel);
    // 5 to 8: share policies, and what the caller may share.
    registerFileMetadataPolicyBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/file-access-policies/set"), &VyrnFilePolicyService::policySet);
    registerFileMetadataPolicyBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/file-access-policies/search"), &VyrnFilePolicyService::policySrh);
    registerFileMetadataPolicyBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/file-access-policies/update"), &VyrnFilePolicyService::policyMod);
    registerFileMetadataPolicyBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/file-access-policies/revoke"), &VyrnFilePolicyService::policyRevoke);
    registerFileMetadataPolicyBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/shareable-files/search"), &VyrnFilePolicyService::shareableSrh);
    // 9 to 12: extract links, signed in and anonymous.
    registerFileMetadataPolicyBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/extract-links/extract-access/extract-open"),
        &VyrnFilePolicyService::extractOpen);
    registerFileMetadataPolicyBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/extract-links/extract-access/extract-verify-code"),
        &VyrnFilePolicyService::extractVerifyCode);
    registerFileMetadataPolicyPublicBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/public/v2/extract-links/extract-access/public-extract-open"),
        &VyrnFilePolicyService::extractOpenPublic);
    registerFileMetadataPolicyPublicBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/public/v2/extract-links/extract-access/public-extract-verify-code"),
        &VyrnFilePolicyService::extractVerifyCodePublic);
    // The captcha an address answers with its verifications once it guessed wrong a few times.
    registerFileMetadataPolicyPublicBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/public/v2/extract-links/extract-access/public-extract-captcha"),
        &VyrnFilePolicyService::extractCaptchaPublic);
    // 13 to 15: filing records.
    registerFileMetadataPolicyBodyRoute<VyrnFilingService>(
        config, QStringLiteral("/api/v2/files/filing-records/create"), &VyrnFilingService::filingAdd);
    registerFileMetadataPolicyBodyRoute<VyrnFilingService>(
        config, QStringLiteral("/api/v2/files/filing-records/search"), &VyrnFilingService::filingSrh);
    registerFileMetadataPolicyBodyRoute<VyrnFilingService>(
        config, QStringLiteral("/api/v2/files/filing-records/update"), &VyrnFilingService::filingMod);
    // 16 to 19: the archive's own route file; 20 here, with its required body.
    registerArchiveRoutes(config);
    registerFileMetadataPolicyRequiredBodyRoute<VyrnArchiveService>(
        config, QStringLiteral("/api/v2/files/archive-records/permanent-delete"),
        &VyrnArchiveService::archiveRecordPermanentDelete);
    // 21: the antivirus diagnostics, bound by the antivirus route file.
    registerAntivirusDiagnosticsRoutes(config);
}
