// Artifact resolution: which stored copy serves a task file's bytes.
#include "storage/vyrn_content_ledger.h"

#include "db/vyrn_db_point_read.h"
#include "storage/vyrn_content_paths.h"

#include <QFileInfo>
#include <QSqlError>

// Reduces the per-type result to one copy. The order of artifactTypes is the preference: with
// types A and B, a usable A with id 3 wins over a usable B with id 9. After a failed lookup *out
// holds the default, not found.
bool VyrnContentLedgerService::resolveArtifact(qint64 filePk, const QStringList& artifactTypes,
                                               ContentArtifactResolution* out, QString* err)
{
    if (!out || artifactTypes.isEmpty()) {
        if (err)
            *err = QStringLiteral("content_artifact_resolution_request_invalid");
        return false;
    }
    *out = ContentArtifactResolution();
    QList<ContentArtifactResolution> byType;
    if (!resolveArtifactsByType(filePk, artifactTypes, &byType, err))
        return false;
    for (const ContentArtifactResolution& resolution : byType) {
        if (resolution.found) {
            *out = resolution;
            break;
        }
    }
    return true;
}

// One query reads the rows of every type, and each row is sorted into the slot of its type, so
// asking for more types costs no further statement.
bool VyrnContentLedgerService::resolveArtifactsByType(qint64 filePk, const QStringList& artifactTypes,
                                                      QList<ContentArtifactResolution>* out, QString* err)
{
    if (!out || artifactTypes.isEmpty()) {
        if (err)
            *err = QStringLiteral("content_artifact_resolution_request_invalid");
        return false;
    }
    out->clear();
    // Every slot starts as not found, and a type without a usable row stays that way.
    out->resize(artifactTypes.size());
    // The states as equalities: an IN list here would build a temporary table on every call.
    VyrnPointRead q(db, "SELECT a.id, a.artifact_type, a.relative_path, a.external_path, a.volume_role, "
                        "a.physical_size, COALESCE(a.error_code,'') FROM task_file f "
                        "JOIN content_artifact a ON a.content_object_id=f.content_object_id "
                        "WHERE f.id=? AND (a.state='durable' OR a.state='verified' OR a.state='reclaimable') "
                        "AND (a.manifest_state='committed' OR a.manifest_state='verified')");
    q.bind(1, filePk);
    while (q.next()) {
        if (q.byteCount(6) > 0)
            continue;
        // A type listed twice fills only its first slot.
        const qsizetype slot = artifactTypes.indexOf(q.text(1));
        if (slot < 0)
            continue;
        // The query has no ORDER BY, so the id comparison decides. For ids 7, 9, 8 of one type, 9
        // replaces 7 and 8 is skipped before its path or the disk is looked at.
        ContentArtifactResolution& kept = (*out)[slot];
        const qint64 id = q.int64(0);
        // Only a newer row of the type can replace the one kept.
        if (kept.found && kept.artifactId >= id)
            continue;
        // Built apart from the kept slot, so a newer row that fails a check below leaves an older
        // usable copy in place.
        ContentArtifactResolution c;
        const QString relative = q.text(2);
        if (!relative.isEmpty()) {
            const QString normalized = normalizeRelativePath(relative);
            // A relative path that does not normalise drops the row; the external path is not
            // tried instead.
            if (normalized.isEmpty())
                continue;
            const QString path = absoluteCleanPath(dataRoot_ + QLatin1Char('/') + normalized);
            if (!isPathInsideRoot(path, dataRoot_))
                continue;
            c.absolutePath = path;
            c.relativeUri = QLatin1Char('/') + normalized;
        } else {
            const QString external = q.text(3);
            // Without a configured archive root, an archive row is checked against the data root.
            const bool archive = q.text(4) == QLatin1String("archive") && !archiveRoot_.isEmpty();
            if (external.isEmpty() || !isPathInsideRoot(external, archive ? archiveRoot_ : dataRoot_))
                continue;
            c.absolutePath = absoluteCleanPath(external);
        }
        const QFileInfo onDisk(c.absolutePath);
        // A directory or a missing path is passed over, whatever state the row records.
        if (!onDisk.isFile())
            continue;
        c.found = true;
        c.artifactId = id;
        c.artifactType = artifactTypes.at(slot);
        c.physicalSize = q.int64(5);
        c.diskSize = onDisk.size();
        kept = c;
    }
    // The loop also ends when a read fails, so this check keeps an error from passing as "no
    // copy"; slots already filled are reset.
    if (!q.isPrepared() || q.failed()) {
        out->clear();
        out->resize(artifactTypes.size());
        if (err)
            *err = QStringLiteral("content_artifact_resolution_failed:") + q.lastError().text();
        return false;
    }
    return true;
}
