/*
 * Closes a front-proxy download lease in steps that feed each other. The lookup turns the lease id
 * into an artifact id, the ledger then releases the lease, and the artifact id decides whether
 * prepared leases are released and a reclaim is tried. A failing step returns at once, and nothing
 * here undoes the steps before it.
 */
#include "storage/vyrn_download_lease_end.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_content_ledger.h"

#include <QDateTime>
#include <QSqlError>

bool endFrontDownloadLease(const VyrnConfig& config, const QSqlDatabase& db, const QString& leaseId, bool done,
                           bool wholeFile, QString* err)
{
    qint64 artifactId = 0;
    {
        VyrnStatement lookup(db, QStringLiteral("SELECT artifact_id FROM processing_lease WHERE lease_id=? AND "
                                                "lease_type='download' AND owner_type='nginx_download' LIMIT 1"));
        lookup->addBindValue(leaseId);
        if (!lookup.isPrepared() || !lookup->exec()) {
            *err = QStringLiteral("download_lease_lookup_failed:%1").arg(sqliteErrorText(lookup->lastError()));
            return false;
        }
        if (!lookup->next())
            return true;
        artifactId = lookup->value(0).toLongLong();
    }

    VyrnContentLedgerService ledger(config, db);
    const QString reason = done ? QStringLiteral("download_complete") : QStringLiteral("download_ended");
    if (!ledger.releaseFrontDownloadLease(leaseId, reason, err))
        return false;

    if (artifactId > 0 && wholeFile) {
        // A lease on an artifact names that artifact's content object, which keeps the statement on the object
        // index instead of a walk over every lease.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        VyrnStatement release(
            db, QStringLiteral("UPDATE processing_lease SET state='released', released_at=?, updated_at=?, "
                               "release_reason='download_complete' WHERE content_object_id=(SELECT content_object_id "
                               "FROM content_artifact WHERE id=?) AND state='active' AND artifact_id=? AND "
                               "lease_type='download' AND owner_type='prepared_ready'"));
        release->addBindValue(now);
        release->addBindValue(now);
        release->addBindValue(artifactId);
        release->addBindValue(artifactId);
        if (!release.isPrepared() || !release->exec()) {
            *err = QStringLiteral("prepared_ready_release_failed:%1").arg(sqliteErrorText(release->lastError()));
            return false;
        }
    }

    // This must follow both releases, since a lease still active could count as a hold on the
    // artifact. It also runs after a partial or broken transfer, because the lease just released
    // may have been the last hold.
    if (artifactId > 0) {
        ContentReclaimCheck check;
        if (!ledger.reclaimArtifact(artifactId, QString(), &check, err, 0, 0, QString(), QString()))
            return false;
    }
    return true;
}
