// The library search that the file metadata route serves, with its row object and the forwarding delete. Built on
// the stack per request from the route's configuration and the request's connection; keeps nothing between calls
// and writes nothing (the delete is the file store's).
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

class VyrnFileMetadataService
{
  public:
    VyrnFileMetadataService(const VyrnConfig& config, const QSqlDatabase& db);  // the configuration outlives it
    VyrnFileMetadataService(const VyrnConfig&&, const QSqlDatabase&) = delete;

    // The paged search over the caller's library files (every file of the tenant for a role of exactly "admin").
    QJsonObject fileSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // One library file as the library operations return it, upload state included.
    QJsonObject libraryFileRow(qint64 rowId, QString* err, int* status);
    bool addLibraryUploadState(QSqlDatabase db, qint64 tenantId, const QString& fileId, QJsonObject& row, QString* err);
    bool tenantCorpFromBody(const AuthUser& caller, const QJsonObject& body, QString* corpId, QString* err,
                            int* status);
    // The file store's deletion, answered unchanged.
    QJsonObject fileDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

  private:
    const VyrnConfig& config_;
    QSqlDatabase db_;
};
