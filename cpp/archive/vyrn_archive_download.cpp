// Which archived copy a caller may download: the record of the caller's tenant (any record for administrators,
// otherwise one where the caller is the sender or receiver on this node), still "success", with a stored archive
// artifact, naming one regular file inside the record's own archive root. Reads only; the byte route takes the
// lease, limits the rate and checks the record again before it streams.
#include "archive/vyrn_archive.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The canonical form (links resolved) of an existing path, and its metadata when asked. One open resolves the
// whole path in the kernel, which names the opened file under /proc/self/fd; without /proc, realpath and stat
// answer the same. False when the path does not resolve.
bool resolveExisting(const QString& path, QString* canonical, struct stat* meta)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target);
    const bool described = !meta || ::fstat(fd, meta) == 0;
    ::close(fd);
    // A file unlinked since the open is named "<path> (deleted)"; it is gone.
    if (!described || (meta && meta->st_nlink == 0))
        return false;
    if (length > 0 && length < qsizetype(sizeof target) && target[0] == '/') {
        *canonical = QFile::decodeName(QByteArray(target, length));
        return true;
    }
    char* resolved = ::realpath(native.constData(), nullptr);
    if (!resolved)
        return false;
    *canonical = QFile::decodeName(resolved);
    std::free(resolved);
    return !meta || ::stat(native.constData(), meta) == 0;
}

// The canonical file inside the canonical form of the root, or why not: 404 "archive_file_missing" when the root
// or the file does not resolve or the file is no regular file, 500 "archive_path_outside_root" when it resolves
// outside the root. The file is the root joined with the relative path as given, so the kernel resolves the root
// and any ".." the way the root's canonical form would. A canonical path has no link among its components, so a
// clean absolute root that prefixes the canonical file is its own canonical form; any other root is resolved.
bool resolveArchivedFile(const QString& rootText, const QString& relPath, QString* canonicalFile, struct stat* file,
                         QString* err, int* status)
{
    const QString joined = QDir::isAbsolutePath(relPath) ? relPath : rootText + QLatin1Char('/') + relPath;
    if (!resolveExisting(joined, canonicalFile, file) || !S_ISREG(file->st_mode))
        return refuse(err, status, QStringLiteral("archive_file_missing"), 404);
    QString root = rootText;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    if (root.startsWith(QLatin1Char('/')) && QDir::cleanPath(root) == root && root != QLatin1String("/") &&
        canonicalFile->startsWith(root + QLatin1Char('/')))
        return true;
    QString canonicalRoot;
    if (!resolveExisting(rootText, &canonicalRoot, nullptr))
        return refuse(err, status, QStringLiteral("archive_file_missing"), 404);
    if (!archivePathInsideRoot(canonicalRoot, *canonicalFile))
        return refuse(err, status, QStringLiteral("archive_path_outside_root"), 500);
    return true;
}

QString recordQuery(bool admin)
{
    return QStringLiteral("SELECT r.status, r.archive_root, COALESCE(r.archive_rel_path, ''), r.file_name, "
                          "COALESCE(r.archive_artifact_id, 0), r.archive_id, r.corp_id, "
                          "COALESCE(a.content_object_id, 0), COALESCE(a.state, '') FROM file_archive_record r "
                          "LEFT JOIN content_artifact a ON a.id=r.archive_artifact_id "
                          "WHERE r.tenant_id=? AND r.archive_id=?%1 LIMIT 1")
        .arg(admin ? QString() : QStringLiteral(" AND ") + archiveLocalPartyCondition(QStringLiteral("r.")));
}

}  // namespace

bool VyrnArchiveService::archiveRecordDownloadFile(const AuthUser& user, const QJsonObject& body,
                                                   VyrnArchiveDownload* out, QString* err, int* status)
{
    if (!out)
        return refuse(err, status, QStringLiteral("archive_download_target_missing"), 500);
    *out = VyrnArchiveDownload();
    if (status)
        *status = 200;

    qint64 tenantId = 0;
    if (!resolveArchiveScope(user, body, nullptr, &tenantId, err, status) ||
        !requireArchiveModule(db, tenantId, err, status))
        return false;
    const QString archiveId = body.contains(QStringLiteral("archiveId"))
                                  ? jsonStringValue(body, QStringLiteral("archiveId"), QString())
                                  : jsonStringValue(body, QStringLiteral("archive_id"), QString());
    if (archiveId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_archive_id"), 400);

    // Every download, HEAD and range request runs this; both forms stay prepared with the connection.
    static const QString adminSql = recordQuery(true);
    static const QString partySql = recordQuery(false);
    const bool admin = user.role == QLatin1String("admin");
    VyrnStatement q(db, admin ? adminSql : partySql);
    bool ran = q.isPrepared();
    if (ran) {
        q->addBindValue(tenantId);
        q->addBindValue(archiveId);
        if (!admin) {
            q->addBindValue(user.username);
            q->addBindValue(config.nodeId);
            q->addBindValue(user.username);
            q->addBindValue(config.nodeId);
        }
        ran = q->exec();
    }
    if (!ran)
        return refuse(err, status,
                      QStringLiteral("archive_record_download_query_failed:") + sqliteErrorText(q->lastError()), 500);
    if (!q->next())
        return refuse(err, status, QStringLiteral("archive_record_not_found"), 404);
    if (q->value(0).toString() != QLatin1String("success"))
        return refuse(err, status, QStringLiteral("archive_record_not_downloadable"), 409);
    const qint64 artifactId = q->value(4).toLongLong();
    const qint64 contentObjectId = q->value(7).toLongLong();
    const QString artifactState = q->value(8).toString();
    if (artifactId < 1 || contentObjectId < 1 ||
        (artifactState != QLatin1String("verified") && artifactState != QLatin1String("durable")))
        return refuse(err, status, QStringLiteral("archive_metadata_unavailable"), 503);
    const QString rootText = q->value(1).toString();
    const QString relPath = q->value(2).toString();
    if (rootText.isEmpty() || relPath.isEmpty())
        return refuse(err, status, QStringLiteral("archive_file_missing"), 404);
    const QString recordArchiveId = q->value(5).toString();
    const QString recordCorpId = q->value(6).toString();
    const QString storedName = q->value(3).toString();

    // The record's own root, not the configured one: the configuration may have moved on since the copy was made.
    QString canonicalFile;
    struct stat file;
    if (!resolveArchivedFile(rootText, relPath, &canonicalFile, &file, err, status))
        return false;

    out->archiveId = recordArchiveId;
    out->corpId = recordCorpId;
    out->filePath = canonicalFile;
    out->fileName = storedName.isEmpty() ? QFileInfo(canonicalFile).fileName() : storedName;
    out->contentType = QStringLiteral("application/octet-stream");
    out->tenantId = tenantId;
    out->contentObjectId = contentObjectId;
    out->archiveArtifactId = artifactId;
    out->size = file.st_size;
    return true;
}

bool archiveStillDownloadable(const QSqlDatabase& db, const VyrnArchiveDownload& download)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "SELECT 1 FROM file_archive_record r JOIN content_artifact a ON a.id=r.archive_artifact_id "
        "WHERE r.tenant_id=? AND r.archive_id=? AND r.status='success' AND a.id=? AND a.content_object_id=? "
        "AND a.state IN ('durable','verified') LIMIT 1"));
    q.addBindValue(download.tenantId);
    q.addBindValue(download.archiveId);
    q.addBindValue(download.archiveArtifactId);
    q.addBindValue(download.contentObjectId);
    return q.exec() && q.next();
}
