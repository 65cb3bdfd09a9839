#include "library/vyrn_file_store_service.h"

namespace {

QJsonObject notImplemented(QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 501;
    return {};
}

}  // namespace

VyrnFileStoreService::VyrnFileStoreService(const VyrnConfig& config, const QSqlDatabase& db)
    : config_(config), db_(db)
{
}

QJsonObject VyrnFileStoreService::fileAdd(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnFileStoreService::fileUploadAck(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnFileStoreService::fileUploadResume(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}

QJsonObject VyrnFileStoreService::fileUploadCancel(const AuthUser&, const QJsonObject&, QString* err, int* status)
{
    return notImplemented(err, status);
}
