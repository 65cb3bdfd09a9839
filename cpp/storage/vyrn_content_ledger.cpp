// Artifact resolution: which stored copy serves a task file's bytes.
#include "storage/vyrn_content_ledger.h"

#include "db/vyrn_db_point_read.h"
#include "storage/vyrn_content_paths.h"

#include <QFileInfo>
#include <QHash>
#include <QSqlError>

namespace {

struct Candidate {
    qint64 id = 0;
    QString type;
    QString absolutePath;
    QString relativeUri;
    qint64 physicalSize = 0;
};

}  // namespace

bool VyrnContentLedgerService::resolveArtifact(qint64 filePk, const QStringList& artifactTypes,
                                               ContentArtifactResolution* out, QString* err)
{
    if (!out || artifactTypes.isEmpty()) {
        if (err)
            *err = QStringLiteral("content_artifact_resolution_request_invalid");
        return false;
    }
    *out = ContentArtifactResolution();
    QHash<QString, Candidate> newestOfType;
    // The states as equalities: an IN list here would build a temporary table on every call.
    VyrnPointRead q(db, "SELECT a.id, a.artifact_type, a.relative_path, a.external_path, a.volume_role, "
                        "a.physical_size, COALESCE(a.error_code,'') FROM task_file f "
                        "JOIN content_artifact a ON a.content_object_id=f.content_object_id "
                        "WHERE f.id=? AND (a.state='durable' OR a.state='verified' OR a.state='reclaimable') "
                        "AND (a.manifest_state='committed' OR a.manifest_state='verified')");
    q.bind(1, filePk);
    while (q.next()) {
        Candidate c;
        c.id = q.int64(0);
        c.type = q.text(1);
        if (q.byteCount(6) > 0 || !artifactTypes.contains(c.type))
            continue;
        const QString relative = q.text(2);
        if (!relative.isEmpty()) {
            const QString normalized = normalizeRelativePath(relative);
            if (normalized.isEmpty())
                continue;
            const QString path = absoluteCleanPath(dataRoot_ + QLatin1Char('/') + normalized);
            if (!isPathInsideRoot(path, dataRoot_))
                continue;
            c.absolutePath = path;
            c.relativeUri = QLatin1Char('/') + normalized;
        } else {
            const QString external = q.text(3);
            const bool archive = q.text(4) == QLatin1String("archive") && !archiveRoot_.isEmpty();
            if (external.isEmpty() || !isPathInsideRoot(external, archive ? archiveRoot_ : dataRoot_))
                continue;
            c.absolutePath = absoluteCleanPath(external);
        }
        if (!QFileInfo(c.absolutePath).isFile())
            continue;
        c.physicalSize = q.int64(5);
        const auto kept = newestOfType.constFind(c.type);
        if (kept == newestOfType.constEnd() || kept->id < c.id)
            newestOfType.insert(c.type, c);
    }
    if (!q.isPrepared() || q.failed()) {
        if (err)
            *err = QStringLiteral("content_artifact_resolution_failed:") + q.lastError().text();
        return false;
    }
    for (const QString& type : artifactTypes) {
        const auto it = newestOfType.constFind(type);
        if (it == newestOfType.constEnd())
            continue;
        out->found = true;
        out->artifactId = it->id;
        out->artifactType = it->type;
        out->absolutePath = it->absolutePath;
        out->relativeUri = it->relativeUri;
        out->physicalSize = it->physicalSize;
        break;
    }
    return true;
}
