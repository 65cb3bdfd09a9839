/*
 * Binds paths to service methods through two kinds of registration. Signed-in paths use the shared
 * body-route helper, which is given the service type and the method to call. Anonymous
 * extract-link paths use the local template, which wraps the method for the public dispatcher and
 * passes no user. Most archive routes and the antivirus diagnostics are bound by their own
 * registration functions, called in their place in the sequence.
 */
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

// Takes any service method with the signature of a body, an error text and a status. There is no
// caller argument, so the method has only the body to work from. The handler outlives this call
// and therefore captures the configuration and the method pointer by value.
template <typename Service>
void registerFileMetadataPolicyPublicBodyRoute(const VyrnConfig& config, const QString& path,
                                               FileMetadataPolicyPublicBodyCall<Service> call)
{
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, call](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            // The dispatcher supplies the service object, the body, the error text and the status;
            // the inner lambda only turns them into a call through the member pointer.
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
    vyrnDrogonRegisterBodyRoute<VyrnAdminService>(
        config, QStringLiteral("/api/v2/files/library-files/search-vyrn-admin-service-file-srh"),
        &VyrnAdminService::fileSrh, VyrnDrogonBodyRule::Required);
    // The path names the file store service, but the search is answered by
    // VyrnFileMetadataService. VyrnFileStoreService gets the save and delete routes below. No body
    // rule is given here, so the helper's default applies, unlike the administrator's search
    // above.
    vyrnDrogonRegisterBodyRoute<VyrnFileMetadataService>(
        config, QStringLiteral("/api/v2/files/library-files/search-vyrn-file-store-service-file-srh"),
        &VyrnFileMetadataService::fileSrh);
    // 3, 4: library file saving and deletion.
    vyrnDrogonRegisterBodyRoute<VyrnFileStoreService>(
        config, QStringLiteral("/api/v2/files/library-files/save-from-task"), &VyrnFileStoreService::fileSaveFromTask);
    vyrnDrogonRegisterBodyRoute<VyrnFileStoreService>(
        config, QStringLiteral("/api/v2/files/library-files/delete"), &VyrnFileStoreService::fileDel);
    // 5 to 8: share policies, and what the caller may share.
    vyrnDrogonRegisterBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/file-access-policies/set"), &VyrnFilePolicyService::policySet);
    vyrnDrogonRegisterBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/file-access-policies/search"), &VyrnFilePolicyService::policySrh);
    vyrnDrogonRegisterBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/file-access-policies/update"), &VyrnFilePolicyService::policyMod);
    vyrnDrogonRegisterBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/file-access-policies/revoke"), &VyrnFilePolicyService::policyRevoke);
    // Answered by the policy service, not by either of the library searches above.
    vyrnDrogonRegisterBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/policies/shareable-files/search"), &VyrnFilePolicyService::shareableSrh);
    // 9 to 12: extract links, signed in and anonymous.
    vyrnDrogonRegisterBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/extract-links/extract-access/extract-open"),
        &VyrnFilePolicyService::extractOpen);
    vyrnDrogonRegisterBodyRoute<VyrnFilePolicyService>(
        config, QStringLiteral("/api/v2/extract-links/extract-access/extract-verify-code"),
        &VyrnFilePolicyService::extractVerifyCode);
    // The anonymous paths are bound to separate Public methods, because the signed-in extractOpen
    // and extractVerifyCode go through the gated helper. A change to how links are opened has to
    // consider both pairs.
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
    vyrnDrogonRegisterBodyRoute<VyrnFilingService>(
        config, QStringLiteral("/api/v2/files/filing-records/create"), &VyrnFilingService::filingAdd);
    vyrnDrogonRegisterBodyRoute<VyrnFilingService>(
        config, QStringLiteral("/api/v2/files/filing-records/search"), &VyrnFilingService::filingSrh);
    vyrnDrogonRegisterBodyRoute<VyrnFilingService>(
        config, QStringLiteral("/api/v2/files/filing-records/update"), &VyrnFilingService::filingMod);
    // 16 to 19: the archive's own route file; 20 here, with its required body.
    registerArchiveRoutes(config);
    // Required is spelled out because the default would accept a request without a body, and this
    // route deletes permanently.
    vyrnDrogonRegisterBodyRoute<VyrnArchiveService>(
        config, QStringLiteral("/api/v2/files/archive-records/permanent-delete"),
        &VyrnArchiveService::archiveRecordPermanentDelete, VyrnDrogonBodyRule::Required);
    // 21: the antivirus diagnostics, bound by the antivirus route file.
    registerAntivirusDiagnosticsRoutes(config);
}
