// The archive service as finalize meets it: capturing a file's plain source before finalize removes it, and
// queuing a finished task for archiving. The archive jobs, records and their storage are not part of this build
// yet (the archive subsystem replaces both bodies and keeps these signatures): a capture that the frozen plan
// needs and the enqueue refuse with a code of their own instead of pretending to archive.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

// The archived copy an archive record points at, for its download.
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
    VyrnArchiveService(const VyrnConfig& config, const QSqlDatabase& db);  // the configuration outlives it
    VyrnArchiveService(const VyrnConfig&&, const QSqlDatabase&) = delete;

    // A file whose frozen archive stage does not apply: nothing to keep, logged as "archive.capture.skipped",
    // true. A file that will be archived: "archive_root_not_configured" (no archive storage in this build).
    bool captureArchiveSourceBeforePlainFinalRemoval(qint64 taskPk, qint64 filePk, const QString& finalPath,
                                                     const QString& sha256, QString* err);
    // "archive_not_built" until the archive jobs exist.
    bool enqueueArchiveTask(qint64 taskPk, const QString& triggerReason, QString* err, bool retry = false);

    // Which archived copy the caller may download (vyrn_archive_download.cpp; reads file_archive_record and
    // content_artifact, writes nothing). Body {"archiveId" (else "archive_id"), "corpId"}. Administrators may have
    // any record of their tenant, others only records whose source or destination user they are.
    // "archive_download_target_missing" 500, "permission_denied" 403, "missing_corp_id" 400, "missing_archive_id"
    // 400, "archive_record_download_query_failed:%1" 500, "archive_record_not_found" 404,
    // "archive_record_not_downloadable" 409, "archive_metadata_unavailable" 503, "archive_file_missing" 404,
    // "archive_path_outside_root" 500.
    bool archiveRecordDownloadFile(const AuthUser& user, const QJsonObject& body, VyrnArchiveDownload* out,
                                   QString* err, int* status);

private:
    const VyrnConfig& config;
    QSqlDatabase db;
};
