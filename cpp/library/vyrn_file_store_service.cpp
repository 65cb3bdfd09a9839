/*
 * Forwards row, search and corp id requests to free functions, handing each the stored
 * configuration and passing the caller's error and status outputs straight through.
 */
#include "library/vyrn_file_store_service.h"

#include "library/vyrn_library_records.h"

// Only a reference to the configuration is kept, so it must outlive the service.
VyrnFileStoreService::VyrnFileStoreService(const VyrnConfig& config, const QSqlDatabase& db)
    : config_(config), db_(db)
{
}

QJsonObject VyrnFileStoreService::libraryFileRow(qint64 rowId, QString* err, int* status)
{
    return libraryFileRowObject(config_, db_, rowId, err, status);
}

QJsonObject VyrnFileStoreService::fileSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    return searchLibraryFiles(config_, db_, caller, body, err, status);
}

bool VyrnFileStoreService::tenantCorpFromBody(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                              QString* err, int* status)
{
    return libraryTenantCorpFromBody(config_, caller, body, corpId, err, status);
}
