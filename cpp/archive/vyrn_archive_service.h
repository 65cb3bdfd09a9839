// The archive records as downloads see them: which archived copy a caller may have. Reads file_archive_record and
// content_artifact; writes nothing.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

// The archived copy an archive record points at.
struct VyrnArchiveDownload {
    QString archiveId;
    QString corpId;
    QString filePath;  // canonical, inside the record's archive root
    QString fileName;
    QString contentType;
    qint64 tenantId = 0;
    qint64 contentObjectId = 0;
    qint64 archiveArtifactId = 0;
    qint64 size = 0;
};

class VyrnArchiveService {
public:
    VyrnArchiveService(const VyrnConfig& config, const QSqlDatabase& db);

    // Body {"archiveId" (else "archive_id"), "corpId"}. Administrators may have any record of their tenant, others
    // only records whose source or destination user they are. "archive_download_target_missing" 500,
    // "permission_denied" 403, "missing_corp_id" 400, "missing_archive_id" 400,
    // "archive_record_download_query_failed:%1" 500, "archive_record_not_found" 404,
    // "archive_record_not_downloadable" 409, "archive_metadata_unavailable" 503, "archive_file_missing" 404,
    // "archive_path_outside_root" 500.
    bool archiveRecordDownloadFile(const AuthUser& user, const QJsonObject& body, VyrnArchiveDownload* out,
                                   QString* err, int* status);

private:
    const VyrnConfig& config;
    QSqlDatabase db;
};
