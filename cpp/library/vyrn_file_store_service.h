// The file library's service: built on the stack per request from the configuration and the request's
// connection. The library upload session operations are bound by the front-proxy gate route file.
//
// Not part of this build yet: each operation answers "not_implemented" (501) and touches nothing. The routes,
// their dispatch and their audit are final; the library issue replaces the bodies only.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;
struct VyrnFileLibraryDownload;

class VyrnFileStoreService {
public:
    VyrnFileStoreService(const VyrnConfig& config, const QSqlDatabase& db);

    // Each: the result object on success with *err left empty; on failure an error code in *err, the HTTP status
    // in *status and an empty object.
    QJsonObject fileAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject fileUploadAck(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject fileUploadResume(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject fileUploadCancel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // Library-share and workspace downloads (vyrn_library_download.cpp): refused with "forbidden" (403) until the
    // library and workspaces exist.
    QJsonObject fileExtractCreate(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject fileExtractDownload(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject groupResourceDownload(const AuthUser& user, const QJsonObject& body, QString* err, int* status);
    QJsonObject fileExtractDownloadPublic(const QJsonObject& body, QString* err, int* status);
    bool fileExtractDownloadFile(const AuthUser& user, const QJsonObject& body, bool consuming,
                                 VyrnFileLibraryDownload* out, QString* err, int* status);
    bool fileExtractDownloadFilePublic(const QJsonObject& body, VyrnFileLibraryDownload* out, QString* err,
                                       int* status);
    bool groupResourceDownloadFile(const AuthUser& user, const QJsonObject& body, VyrnFileLibraryDownload* out,
                                   QString* err, int* status);

private:
    const VyrnConfig& config_;
    QSqlDatabase db_;
};
