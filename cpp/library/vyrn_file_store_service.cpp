#include "library/vyrn_file_store_service.h"

#include "library/vyrn_library_records.h"

namespace {

// Operations of the route group whose bodies are not part of this build yet.
QJsonObject notBuilt(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return {};
}

}  // namespace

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

QJsonObject VyrnFileStoreService::fileSaveFromTask(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notBuilt(err, status);
}

QJsonObject VyrnFileStoreService::fileDel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notBuilt(err, status);
}
