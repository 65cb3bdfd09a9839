/*
 * Forwards each call to the library record functions, or for deletion to the file store, adding
 * the stored configuration and, where needed, a connection; results, error text and status pass
 * through unchanged.
 */
#include "library/vyrn_file_metadata_service.h"

#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_records.h"

// Copying a QSqlDatabase copies a handle, so db_ works on the caller's connection and shares its
// open transaction.
VyrnFileMetadataService::VyrnFileMetadataService(const VyrnConfig& config, const QSqlDatabase& db)
    : config_(config), db_(db)
{
}

QJsonObject VyrnFileMetadataService::fileSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    return searchLibraryFiles(config_, db_, caller, body, err, status);
}

QJsonObject VyrnFileMetadataService::libraryFileRow(qint64 rowId, QString* err, int* status)
{
    return libraryFileRowObject(config_, db_, rowId, err, status);
}

// Runs on the connection passed in, not on db_; only the configuration comes from the service.
bool VyrnFileMetadataService::addLibraryUploadState(QSqlDatabase db, qint64 tenantId, const QString& fileId,
                                                    QJsonObject& row, QString* err)
{
    return addLibraryUploadStateTo(config_, db, tenantId, fileId, row, err);
}

bool VyrnFileMetadataService::tenantCorpFromBody(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                                 QString* err, int* status)
{
    return libraryTenantCorpFromBody(config_, caller, body, corpId, err, status);
}

QJsonObject VyrnFileMetadataService::fileDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    // The temporary store lives until the full expression ends, so it outlasts the call.
    return VyrnFileStoreService(config_, db_).fileDel(caller, body, err, status);
}
