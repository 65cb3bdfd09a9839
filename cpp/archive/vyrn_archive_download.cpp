#include "archive/vyrn_archive.h"

#include "core/vyrn_common.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

namespace {

bool refuse(QString* err, int* status, const QString& code, int value)
{
    if (err)
        *err = code;
    if (status)
        *status = value;
    return false;
}

// Both canonical; a root of one directory does not admit a sibling whose name merely begins with the root's name.
bool pathInsideRoot(const QString& canonicalRoot, const QString& canonicalFile)
{
    const QString root = canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot : canonicalRoot + QLatin1Char('/');
    return canonicalFile.startsWith(root) && canonicalFile.size() > root.size();
}

}  // namespace

bool VyrnArchiveService::archiveRecordDownloadFile(const AuthUser& user, const QJsonObject& body,
                                                   VyrnArchiveDownload* out, QString* err, int* status)
{
    if (!out)
        return refuse(err, status, QStringLiteral("archive_download_target_missing"), 500);
    *out = VyrnArchiveDownload();
    if (user.tenantId < 1)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    const QString corpId = jsonStringValue(body, QStringLiteral("corpId"), QString());
    if (corpId.isEmpty() && user.corpId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
    if (!corpId.isEmpty() && corpId != user.corpId)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    const QString archiveId = body.contains(QStringLiteral("archiveId"))
                                  ? jsonStringValue(body, QStringLiteral("archiveId"), QString())
                                  : jsonStringValue(body, QStringLiteral("archive_id"), QString());
    if (archiveId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_archive_id"), 400);

    const bool admin = user.role == QLatin1String("admin");
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "SELECT r.status, r.archive_root, COALESCE(r.archive_rel_path, ''), r.file_name, "
        "COALESCE(r.archive_artifact_id, 0), r.archive_id, r.corp_id, COALESCE(a.content_object_id, 0), "
        "COALESCE(a.state, '') FROM file_archive_record r "
        "LEFT JOIN content_artifact a ON a.id=r.archive_artifact_id "
        "WHERE r.tenant_id=? AND r.archive_id=?%1 LIMIT 1")
                  .arg(admin ? QString() : QStringLiteral(" AND (r.src_user=? OR r.dst_user=?)")));
    q.addBindValue(user.tenantId);
    q.addBindValue(archiveId);
    if (!admin) {
        q.addBindValue(user.username);
        q.addBindValue(user.username);
    }
    if (!q.exec())
        return refuse(err, status,
                      QStringLiteral("archive_record_download_query_failed:") + sqliteErrorText(q.lastError()), 500);
    if (!q.next())
        return refuse(err, status, QStringLiteral("archive_record_not_found"), 404);
    if (q.value(0).toString() != QLatin1String("success"))
        return refuse(err, status, QStringLiteral("archive_record_not_downloadable"), 409);
    const qint64 artifactId = q.value(4).toLongLong();
    const qint64 contentObjectId = q.value(7).toLongLong();
    const QString artifactState = q.value(8).toString();
    if (artifactId < 1 || contentObjectId < 1 ||
        (artifactState != QLatin1String("verified") && artifactState != QLatin1String("durable")))
        return refuse(err, status, QStringLiteral("archive_metadata_unavailable"), 503);
    const QString rootText = q.value(1).toString();
    const QString relPath = q.value(2).toString();
    if (rootText.isEmpty() || relPath.isEmpty())
        return refuse(err, status, QStringLiteral("archive_file_missing"), 404);

    const QString canonicalRoot = QFileInfo(rootText).canonicalFilePath();
    const QString joined = QDir(canonicalRoot.isEmpty() ? rootText : canonicalRoot).filePath(relPath);
    const QFileInfo file(joined);
    const QString canonicalFile = file.canonicalFilePath();
    if (canonicalRoot.isEmpty() || canonicalFile.isEmpty() || !file.exists() || !QFileInfo(canonicalFile).isFile())
        return refuse(err, status, QStringLiteral("archive_file_missing"), 404);
    if (!pathInsideRoot(canonicalRoot, canonicalFile))
        return refuse(err, status, QStringLiteral("archive_path_outside_root"), 500);

    out->archiveId = q.value(5).toString();
    out->corpId = q.value(6).toString();
    out->filePath = canonicalFile;
    const QString storedName = q.value(3).toString();
    out->fileName = storedName.isEmpty() ? QFileInfo(canonicalFile).fileName() : storedName;
    out->contentType = QStringLiteral("application/octet-stream");
    out->tenantId = user.tenantId;
    out->contentObjectId = contentObjectId;
    out->archiveArtifactId = artifactId;
    out->size = QFileInfo(canonicalFile).size();
    return true;
}
