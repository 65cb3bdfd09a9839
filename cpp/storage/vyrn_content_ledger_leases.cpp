// Processing leases. The lookup runs on idx_processing_lease_object (the owner terms are kept off the owner index,
// which would otherwise look more selective to the planner), the owner release on idx_processing_lease_owner and the
// start-up release of ended processes' leases on idx_processing_lease_active_expiry; every statement is prepared
// once per connection.
#include "storage/vyrn_content_ledger.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_sql_forms.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_deferred_sync.h"
#include "db/vyrn_log_sync.h"
#include "db/vyrn_read_snapshot.h"
#include "policy/vyrn_process_owner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSet>
#include <QSqlError>

namespace {

qint64 expiryFrom(qint64 now, int ttlSeconds)
{
    return now + (ttlSeconds < 1 ? 1 : ttlSeconds);
}

// The owners whose leases stand for work this server process does while it runs (a finalize run, a decryption, an
// archive copy, a stream the server writes itself): such a lease records the process, and it protects nothing
// once that process has ended. The others stand for something that outlives the process (a download the front
// proxy serves, a ready prepared copy, a cached preview) and record none.
bool heldByTheProcess(const QString& ownerType)
{
    static const QStringList kTypes{QStringLiteral("task_file"),       QStringLiteral("backend_job"),
                                    QStringLiteral("archive_capture"), QStringLiteral("archive_job"),
                                    QStringLiteral("archive_stream"),  QStringLiteral("library_stream")};
    return kTypes.contains(ownerType);
}

// A download lease of the front proxy stands for one transfer nginx serves from this node, and a power cut ends
// that transfer with the lease: its row, its stream claim and its release are written through the synced-later
// write group (db/vyrn_log_sync.h). Each is visible and safe against a crash of the process once written; a power
// cut can take the newest of them away, and leaves either no lease for a transfer that cannot exist any more, an
// unclaimed lease that nobody holds the id of, or a lease still active until its expiry, which only keeps the
// content longer.
bool syncedLater(const QString& leaseType, const QString& ownerType)
{
    return leaseType == QLatin1String("download") && ownerType == QLatin1String("nginx_download");
}

}  // namespace

QString VyrnContentLedgerService::acquireLease(qint64 contentObjectId, qint64 artifactId, qint64 tenantId,
                                               const QString& corpId, const QString& leaseType,
                                               const QString& ownerType, const QString& ownerKey, int ttlSeconds,
                                               QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 expiresAt = expiryFrom(now, ttlSeconds);
    const qint64 artifact = artifactId > 0 ? artifactId : 0;
    qint64 existingId = 0;
    QString existingLease;
    {
        // The newest matching lease through MAX(id), whose other columns come from that same row: an ORDER BY id
        // would sort the index range of the expiry in a temporary table on every call.
        // PostgreSQL takes no other column beside an aggregate, nor SQLite's "+" on text; its planner reads the
        // newest row off the index.
        VyrnPointRead q(db, vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql
                                ? "SELECT id, lease_id, heartbeat_at=? AND updated_at=? AND expires_at>=? "
                                  "FROM processing_lease WHERE content_object_id=? AND state='active' AND expires_at>? "
                                  "AND COALESCE(artifact_id,0)=? AND tenant_id=? AND lease_type=? AND owner_type=? "
                                  "AND owner_key=? ORDER BY id DESC LIMIT 1"
                                : "SELECT MAX(id), lease_id, heartbeat_at=? AND updated_at=? AND expires_at>=? "
                                  "FROM processing_lease WHERE content_object_id=? AND state='active' AND expires_at>? "
                                  "AND COALESCE(artifact_id,0)=? AND tenant_id=? AND lease_type=? AND +owner_type=? "
                                  "AND +owner_key=?");
        q.bind(1, now);
        q.bind(2, now);
        q.bind(3, expiresAt);
        q.bind(4, contentObjectId);
        q.bind(5, now);
        q.bind(6, artifact);
        q.bind(7, tenantId);
        q.bind(8, leaseType);
        q.bind(9, ownerType);
        q.bind(10, ownerKey);
        const bool row = q.next();
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("processing_lease_lookup_failed:") + sqliteErrorText(q.lastError()));
            return QString();
        }
        if (row && !q.isNull(0)) {
            existingId = q.int64(0);
            existingLease = q.text(1);
            // Renewed already within this second: the renewal would write exactly what the row holds, so skip the
            // write (and its commit) that state polls would otherwise pay on every call.
            if (q.int64(2) == 1)
                return existingLease;
        }
    }
    VyrnReadSnapshot::endOn(db);  // a caller's read snapshot ends before the write
    if (existingId > 0) {
        int renewed = 0;
        {
            // A renewal only moves the heartbeat and the expiry of a lease its holder already has, so its commit does
            // not wait for the disk (vyrn_deferred_sync.h); the log is synced a moment later. A power cut before that
            // leaves the expiry of the renewal before, and it also ends every holder the lease stands for.
            VyrnDeferredSync deferred(db);
            VyrnStatement q(
                db, QStringLiteral(
                        "UPDATE processing_lease SET heartbeat_at=?, updated_at=?, expires_at={max(expires_at, ?)} "
                        "WHERE id=? AND state='active'"));
            q->addBindValue(now);
            q->addBindValue(now);
            q->addBindValue(expiresAt);
            q->addBindValue(existingId);
            if (!q->exec()) {
                setErr(err, QStringLiteral("processing_lease_renew_failed:") + sqliteErrorText(q->lastError()));
                return QString();
            }
            renewed = q->numRowsAffected();
            if (deferred.deferring() && renewed > 0)
                vyrnScheduleLogSync(db.databaseName());
        }
        // Released by another connection since the lookup: that lease protects nothing any more, so take a new one.
        if (renewed == 1)
            return existingLease;
    }
    const QString leaseId = newContentLedgerId(QStringLiteral("CL"));
    const bool processHeld = heldByTheProcess(ownerType) && !nodeId_.isEmpty();
    const auto insert = [&](QSqlDatabase connection, QString* insertErr) {
        VyrnStatement q(connection, QStringLiteral(
            "INSERT INTO processing_lease(lease_id, content_object_id, artifact_id, corp_id, tenant_id, lease_type, "
            "owner_type, owner_key, state, created_at, updated_at, heartbeat_at, expires_at, owner_node_id, "
            "owner_process_id) VALUES(?,?,?,?,?,?,?,?,'active',?,?,?,?,?,?)"));
        q->addBindValue(leaseId);
        q->addBindValue(contentObjectId);
        q->addBindValue(artifact > 0 ? QVariant(artifact) : QVariant());
        q->addBindValue(corpId);
        q->addBindValue(tenantId);
        q->addBindValue(leaseType);
        q->addBindValue(ownerType);
        q->addBindValue(ownerKey);
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(expiresAt);
        q->addBindValue(processHeld ? QVariant(nodeId_) : QVariant(QMetaType(QMetaType::QString)));
        q->addBindValue(processHeld ? QVariant(QCoreApplication::applicationPid())
                                    : QVariant(QMetaType(QMetaType::LongLong)));
        if (!q->exec()) {
            *insertErr = QStringLiteral("processing_lease_insert_failed:") + sqliteErrorText(q->lastError());
            return false;
        }
        return true;
    };
    QString insertErr;
    const bool inserted = syncedLater(leaseType, ownerType)
                              ? vyrnSyncedLaterWriteGroup().submit(db, insert, &insertErr)
                              : insert(db, &insertErr);
    if (!inserted) {
        setErr(err, insertErr);
        return QString();
    }
    return leaseId;
}

bool VyrnContentLedgerService::renewLease(const QString& leaseId, int ttlSeconds, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    VyrnStatement q(db, QStringLiteral(
        "UPDATE processing_lease SET heartbeat_at=?, updated_at=?, expires_at=? WHERE lease_id=? AND state='active'"));
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(expiryFrom(now, ttlSeconds));
    q->addBindValue(leaseId);
    if (!q->exec()) {
        setErr(err, QStringLiteral("processing_lease_renew_failed:") + q->lastError().text());
        return false;
    }
    if (q->numRowsAffected() != 1) {
        setErr(err, QStringLiteral("processing_lease_not_active"));
        return false;
    }
    return true;
}

bool VyrnContentLedgerService::releaseLease(const QString& leaseId, const QString& reason, QString* err)
{
    return releaseLeaseRow(leaseId, reason, false, err);
}

bool VyrnContentLedgerService::releaseFrontDownloadLease(const QString& leaseId, const QString& reason, QString* err)
{
    return releaseLeaseRow(leaseId, reason, true, err);
}

bool VyrnContentLedgerService::releaseLeaseRow(const QString& leaseId, const QString& reason, bool syncedLater,
                                               QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 heldObject = 0;
    const auto release = [&](QSqlDatabase connection, QString* releaseErr) {
        heldObject = 0;
        VyrnStatement q(connection, QStringLiteral(
            "UPDATE processing_lease SET state='released', released_at=?, updated_at=?, release_reason=? "
            "WHERE lease_id=? AND state='active' RETURNING content_object_id, artifact_id"));
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(reason);
        q->addBindValue(leaseId);
        if (!q->exec()) {
            *releaseErr = QStringLiteral("processing_lease_release_failed:") + q->lastError().text();
            return false;
        }
        if (q->next() && q->value(1).isNull())
            heldObject = q->value(0).toLongLong();
        return true;
    };
    QString releaseErr;
    const bool released =
        syncedLater ? vyrnSyncedLaterWriteGroup().submit(db, release, &releaseErr) : release(db, &releaseErr);
    if (!released) {
        setErr(err, releaseErr);
        return false;
    }
    if (heldObject > 0)
        reclaimReleasedChunks(heldObject);
    return true;
}

void VyrnContentLedgerService::reclaimReleasedChunks(qint64 contentObjectId)
{
    QString err;
    if (!convergeArtifacts(contentObjectId,
                           "SELECT id FROM content_artifact WHERE content_object_id=? AND artifact_type='chunk' "
                           "AND state='reclaimable' ORDER BY id",
                           &err))
        qWarning("released chunk reclaim after a lease ended failed object=%lld %s",
                 static_cast<long long>(contentObjectId), qPrintable(err));
}

bool VyrnContentLedgerService::releaseOwnerLeases(const QString& ownerType, const QString& ownerKey,
                                                  const QString& reason, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    VyrnStatement q(db, QStringLiteral(
        "UPDATE processing_lease SET state='released', released_at=?, "
        "updated_at=?, release_reason=? WHERE owner_type=? AND owner_key=? AND state='active'"));
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(reason);
    q->addBindValue(ownerType);
    q->addBindValue(ownerKey);
    if (!q->exec()) {
        setErr(err, QStringLiteral("processing_lease_owner_release_failed:") + q->lastError().text());
        return false;
    }
    return true;
}

bool VyrnContentLedgerService::releaseLeasesOfEndedProcesses(QStringList* released, QString* err)
{
    if (released)
        released->clear();
    if (nodeId_.isEmpty())
        return true;
    struct Held {
        qint64 id = 0;
        QString leaseId;
        qint64 pid = 0;
        qint64 createdAt = 0;
        qint64 wholeObject = 0;  // the content object of a lease on all of it
    };
    QList<Held> ended;
    QSet<qint64> freed;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT id, lease_id, owner_process_id, created_at, "
            "CASE WHEN artifact_id IS NULL THEN content_object_id ELSE 0 END FROM processing_lease "
            "{indexed_by(idx_processing_lease_active_expiry)} WHERE state='active' AND expires_at>? "
            "AND owner_node_id=? AND owner_process_id IS NOT NULL ORDER BY id"));
        q->addBindValue(now);
        q->addBindValue(nodeId_);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("processing_lease_owner_lookup_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        while (q->next()) {
            Held h{q->value(0).toLongLong(), q->value(1).toString(), q->value(2).toLongLong(),
                   q->value(3).toLongLong(), q->value(4).toLongLong()};
            // A lease's holder took it when it was made.
            if (claimOwnerProcessEnded(h.pid, h.createdAt))
                ended.append(h);
        }
    }
    for (const Held& h : ended) {
        VyrnStatement q(db, QStringLiteral(
            "UPDATE processing_lease SET state='released', released_at=?, updated_at=?, "
            "release_reason='owner_process_gone' WHERE id=? AND state='active' AND owner_node_id=? "
            "AND owner_process_id=? AND created_at=?"));
        for (const QVariant& v :
             {QVariant(now), QVariant(now), QVariant(h.id), QVariant(nodeId_), QVariant(h.pid), QVariant(h.createdAt)})
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("processing_lease_owner_release_failed:") + sqliteErrorText(q->lastError()));
            return false;
        }
        if (q->numRowsAffected() != 1)
            continue;
        if (released)
            released->append(h.leaseId);
        if (h.wholeObject > 0)
            freed.insert(h.wholeObject);
    }
    for (const qint64 object : std::as_const(freed))
        reclaimReleasedChunks(object);
    return true;
}
