// Artifact resolution: which stored copy serves a task file's bytes.
#include "storage/vyrn_content_ledger.h"

#include "db/vyrn_db_statement.h"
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
    VyrnStatement q(db, QStringLiteral(
        "SELECT a.id, a.artifact_type, a.relative_path, a.external_path, a.volume_role, a.physical_size, "
        "COALESCE(a.error_code,'') FROM task_file f JOIN content_artifact a ON a.content_object_id=f.content_object_id "
        "WHERE f.id=? AND a.state IN ('durable','verified','reclaimable') "
        "AND a.manifest_state IN ('committed','verified')"));
    q->addBindValue(filePk);
    if (!q->exec()) {
        if (err)
            *err = QStringLiteral("content_artifact_resolution_failed:") + q->lastError().text();
        return false;
    }
    while (q->next()) {
        Candidate c;
        c.id = q->value(0).toLongLong();
        c.type = q->value(1).toString();
        if (!q->value(6).toString().isEmpty() || !artifactTypes.contains(c.type))
            continue;
        const QString relative = q->value(2).toString();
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
            const QString external = q->value(3).toString();
            const bool archive = q->value(4).toString() == QLatin1String("archive") && !archiveRoot_.isEmpty();
            if (external.isEmpty() || !isPathInsideRoot(external, archive ? archiveRoot_ : dataRoot_))
                continue;
            c.absolutePath = absoluteCleanPath(external);
        }
        if (!QFileInfo(c.absolutePath).isFile())
            continue;
        c.physicalSize = q->value(5).toLongLong();
        const auto kept = newestOfType.constFind(c.type);
        if (kept == newestOfType.constEnd() || kept->id < c.id)
            newestOfType.insert(c.type, c);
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
