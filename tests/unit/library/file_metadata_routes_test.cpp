// Registration of the file metadata and policy route group: the whole group may be registered twice by the same
// owners, and the registry records each path under its declaration row's owner.
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "routes/vyrn_file_metadata_policy_routes.h"

#include <gtest/gtest.h>

namespace
{

class FileMetadataRoutes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
    }
    void TearDown() override
    {
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
    }

    VyrnConfig config;
    zhttp::HttpApp app;
};

using FileMetadataRoutesDeathTest = FileMetadataRoutes;

TEST_F(FileMetadataRoutesDeathTest, GroupRegistersTwiceAndOwnsItsPathsByTheirRows)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    registerVyrnDrogonFileMetadataPolicyRoutes(config);
    registerVyrnDrogonFileMetadataPolicyRoutes(config);  // same owners: nothing registered twice, no stop

    // Each path is held under its row's owner; the library search's row names the file store.
    const struct {
        const char* path;
        const char* owner;
    } held[] = {
        {"/api/v2/files/library-files/search-vyrn-file-store-service-file-srh", "VyrnFileStoreService::fileSrh"},
        {"/api/v2/files/library-files/search-vyrn-admin-service-file-srh", "VyrnAdminService::fileSrh"},
        {"/api/public/v2/extract-links/extract-access/public-extract-open", "VyrnFilePolicyService::extractOpenPublic"},
        {"/api/v2/files/filing-records/update", "VyrnFilingService::filingMod"},
        {"/api/v2/files/archive-records/permanent-delete", "VyrnArchiveService::archiveRecordPermanentDelete"},
        {"/api/v2/files/virus-scan-diagnostics/search", "VyrnAntivirusService::adminScanDiagnostics"},
    };
    for (const auto& h : held) {
        EXPECT_FALSE(vyrnDrogonClaimRoute(QString::fromLatin1(h.path), QString::fromLatin1(h.owner))) << h.path;
    }
    EXPECT_DEATH(
        vyrnDrogonClaimRoute(QStringLiteral("/api/v2/files/library-files/search-vyrn-file-store-service-file-srh"),
                             QStringLiteral("VyrnFileMetadataService::fileSrh")),
        "drogon route registration conflict "
        "path=/api/v2/files/library-files/search-vyrn-file-store-service-file-srh "
        "existing_owner=VyrnFileStoreService::fileSrh owner=VyrnFileMetadataService::fileSrh");
}

}  // namespace
