// Permanent deletion of an archived copy. Two database stages around the file removal: the prepare stage takes
// the write lock, refuses while a download holds a processing lease on the copy and moves the archive artifact to
// "deleting" (committed before the file goes, so a download that leases the copy afterwards sees "deleting" in its
// re-check); the finish stage revokes the archive reference, retires the artifact and its inventory entries,
// turns the record into a "deleted" tombstone and writes the audit event. Every step after the prepare stage may
// fail and be repeated: the missing file is skipped and "deleting" is accepted.
#include "archive/vyrn_archive.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace
{

// Removes the stored copy behind one archive record and keeps the record itself as history. The
// public method fills one DeleteTarget, and the helpers pass it along by reference: the lookup and
// file search write it, the database steps mostly read it. Each helper returns true to go on, or
// reports an error code and status through refuse, so the chained conditions stop at the first
// failure. The steps depend on their order: the path is checked before any state changes, the
// first savepoint is released before the file is removed, and the second opens only after that.
constexpr int kReasonLimit = 512;

// Holds the replacement for file removal in a function-local static, so it is built on first use.
// The reference lets setFileRemovalForTesting write the same object that removeArchivedFile reads,
// shared by all service instances in the process.
std::function<bool(const QString&)>& removalForTesting()
{
    static std::function<bool(const QString&)> remove;
    return remove;
}

// True when the file is gone afterwards: one that a concurrent delete of the same record removed first counts.
bool removeArchivedFile(const QString& path)
{
    const std::function<bool(const QString&)>& remove = removalForTesting();
    // An empty std::function converts to false, so without a replacement the real QFile::remove
    // runs.
    if (remove ? remove(path) : QFile::remove(path))
        return true;
    return !QFileInfo::exists(path);
}

// At most 512 UTF-16 code units, never half of a surrogate pair; empty or blank gives the default reason.
QString deleteReasonOf(const QJsonObject& body)
{
    QString reason = jsonStringValue(body, QStringLiteral("reason"), QString());
    if (reason.size() > kReasonLimit) {
        // Index 511 is the last unit that would be kept. With 600 units and a high surrogate at
        // 511, its partner sits at 512 and would be cut off, so 511 units are kept; otherwise 512.
        // The size check above also makes this index valid.
        const int keep = reason.at(kReasonLimit - 1).isHighSurrogate() ? kReasonLimit - 1 : kReasonLimit;
        reason.truncate(keep);
    }
    return reason.isEmpty() ? QStringLiteral("enterprise_admin_permanent_delete") : reason;
}

// An id of zero or less is bound as SQL NULL that still carries the 64-bit integer type, so the
// column shows "nobody known" instead of a made-up id 0.
QVariant positiveOrNull(qint64 value)
{
    return value > 0 ? QVariant(value) : QVariant(QMetaType::fromType<qint64>());
}

// State of one delete call. The caller sets tenantId and archiveId, loadDeleteTarget fills the
// record fields, and locateArchivedFile sets the last two. Only artifactState is read again under
// the write lock; the other fields stay as first read.
struct DeleteTarget {
    qint64 tenantId = 0;
    QString archiveId;
    // The record and its archive artifact as the first look found them.
    qint64 rowId = 0;
    QString status;
    QString taskId;
    QString fileId;
    QString srcNode;
    QString dstNode;
    QString srcUser;
    QString dstUser;
    QString archiveRoot;
    QString archiveRelPath;
    // Zero here or in contentObjectId means that the record has no such row, and the later steps
    // skip their work for it.
    qint64 artifactId = 0;
    qint64 contentObjectId = 0;
    QString artifactState;
    // Time of an earlier delete, used only to answer a repeated request; a fresh delete takes its
    // own time in the finish stage.
    qint64 deletedAt = 0;
    // The copy on disk: empty when there is none to remove.
    QString canonicalFile;
    // Measured before removal, because the size cannot be read afterwards. It stays 0 when no file
    // was found, as on a repeat after the file has already gone.
    qint64 releasedBytes = 0;
};

// Gives a first delete and a repeated one the same shape, so clients tell them apart by
// alreadyDeleted alone. A repeat reports 0 released bytes and the stored time.
QJsonObject answer(const QString& archiveId, bool alreadyDeleted, qint64 releasedBytes, qint64 deletedAt)
{
    return QJsonObject{{QStringLiteral("archiveId"), archiveId},
                       {QStringLiteral("status"), QStringLiteral("deleted")},
                       {QStringLiteral("alreadyDeleted"), alreadyDeleted},
                       {QStringLiteral("releasedBytes"), releasedBytes},
                       {QStringLiteral("deletedAt"), deletedAt}};
}

// Looks the record up by tenant and archive id together, so an id that belongs to another tenant
// ends as "not found". The LEFT JOIN keeps a record without an artifact row, and COALESCE turns
// its missing values into 0 or an empty string, which the later guards test for.
bool loadDeleteTarget(const QSqlDatabase& db, DeleteTarget& t, QString* err, int* status)
{
    VyrnStatement q(
        db, QStringLiteral("SELECT r.id, r.status, r.task_id, r.file_id, r.src_node, COALESCE(r.dst_node, ''), "
                           "COALESCE(r.src_user, ''), COALESCE(r.dst_user, ''), r.archive_root, "
                           "COALESCE(r.archive_rel_path, ''), COALESCE(r.archive_artifact_id, 0), "
                           "COALESCE(a.content_object_id, 0), COALESCE(a.state, ''), COALESCE(r.deleted_at, 0) "
                           "FROM file_archive_record r LEFT JOIN content_artifact a ON a.id=r.archive_artifact_id "
                           "WHERE r.tenant_id=? AND r.archive_id=? LIMIT 1"));
    // The short circuit skips binding when the prepare failed. The comma operator binds in
    // placeholder order and leaves the negated exec() as the result.
    if (!q.isPrepared() || (q->addBindValue(t.tenantId), q->addBindValue(t.archiveId), !q->exec()))
        return refuse(err, status,
                      QStringLiteral("archive_record_delete_lookup_failed:%1").arg(sqliteErrorText(q->lastError())),
                      500);
    if (!q->next())
        return refuse(err, status, QStringLiteral("archive_record_not_found"), 404);
    // The indexes follow the column order of the SELECT, so a column added in the middle shifts
    // all those after it.
    t.rowId = q->value(0).toLongLong();
    t.status = q->value(1).toString();
    t.taskId = q->value(2).toString();
    t.fileId = q->value(3).toString();
    t.srcNode = q->value(4).toString();
    t.dstNode = q->value(5).toString();
    t.srcUser = q->value(6).toString();
    t.dstUser = q->value(7).toString();
    t.archiveRoot = q->value(8).toString();
    t.archiveRelPath = q->value(9).toString();
    t.artifactId = q->value(10).toLongLong();
    t.contentObjectId = q->value(11).toLongLong();
    t.artifactState = q->value(12).toString();
    t.deletedAt = q->value(13).toLongLong();
    return true;
}

// The file under the record's own root (the configured root may have moved since the copy was made). A file that
// is gone already is no error; one that resolves outside the root, or is no regular file, is never touched.
bool locateArchivedFile(DeleteTarget& t, QString* err, int* status)
{
    // Without a stored path there is nothing to remove. canonicalFile stays empty, the removal is
    // skipped and the database stages still run.
    if (t.archiveRelPath.isEmpty() || t.archiveRoot.isEmpty())
        return true;
    const QString canonicalRoot = QFileInfo(t.archiveRoot).canonicalFilePath();
    // canonicalFilePath() is empty for a root that does not exist. The stored root then stands in,
    // just to find out whether the file is there.
    const QFileInfo joined(QDir(canonicalRoot.isEmpty() ? t.archiveRoot : canonicalRoot).filePath(t.archiveRelPath));
    // The canonical form resolves links and "..", so the inside check compares real locations.
    // With root /srv/a and relative path ../x, it gets /srv/x and not a string that still begins
    // with /srv/a.
    const QString file = joined.exists() ? joined.canonicalFilePath() : QString();
    // A concurrent delete of the same record may remove the file between the two looks: gone, not outside.
    if (file.isEmpty() && !QFileInfo::exists(joined.filePath()))
        return true;
    const QFileInfo target(file);
    if (canonicalRoot.isEmpty() || file.isEmpty() || !target.isFile() || !archivePathInsideRoot(canonicalRoot, file))
        return refuse(err, status, QStringLiteral("archive_path_outside_root"), 500);
    // Set only once all checks have passed, so a non-empty canonicalFile means a regular file
    // found inside the record's root.
    t.canonicalFile = file;
    t.releasedBytes = std::max<qint64>(0, target.size());
    return true;
}

// First: the write lock, so that no lease can be taken between the lease check and the state change.
bool lockRecord(const QSqlDatabase& db, const DeleteTarget& t, QString* err, int* status)
{
    // Assigning updated_at to itself changes no value, but in SQLite any UPDATE takes the write
    // lock, which lasts until the transaction ends. It has to come before the reads of this stage,
    // so that what they see cannot change before the commit.
    VyrnStatement q(db, QStringLiteral("UPDATE file_archive_record SET updated_at=updated_at "
                                       "WHERE id=? AND tenant_id=?"));
    if (!q.isPrepared() || (q->addBindValue(t.rowId), q->addBindValue(t.tenantId), !q->exec()))
        return refuse(err, status, QStringLiteral("archive_delete_lock_failed:%1").arg(sqliteErrorText(q->lastError())),
                      500);
    // SQLite counts matched rows even when their values stay the same, so anything but 1 means
    // that the record has gone since the first look.
    if (q->numRowsAffected() != 1)
        return refuse(err, status, QStringLiteral("archive_record_not_found"), 404);
    return true;
}

// Read again under the lock: a delete of the same record that finished meanwhile makes this one too late, and one
// that only prepared has moved the artifact on already.
bool recheckUnderLock(const QSqlDatabase& db, DeleteTarget& t, QString* err, int* status)
{
    // Needs no tenant filter, because lockRecord has just matched this row id together with the
    // tenant.
    VyrnStatement q(db, QStringLiteral("SELECT r.status, COALESCE(a.state, '') FROM file_archive_record r "
                                       "LEFT JOIN content_artifact a ON a.id=r.archive_artifact_id "
                                       "WHERE r.id=?"));
    if (!q.isPrepared() || (q->addBindValue(t.rowId), !q->exec()))
        return refuse(err, status,
                      QStringLiteral("archive_record_delete_lookup_failed:%1").arg(sqliteErrorText(q->lastError())),
                      500);
    if (!q->next())
        return refuse(err, status, QStringLiteral("archive_record_not_found"), 404);
    // The same test in the entry method ran without the lock. When another delete has finished in
    // between, this call ends with 409, and a later repeat gets the alreadyDeleted answer.
    if (q->value(0).toString() != QLatin1String("success"))
        return refuse(err, status, QStringLiteral("archive_record_not_deletable"), 409);
    // Refreshed so that markArtifactDeleting sees a "deleting" set by another call and does not
    // try the change again.
    t.artifactState = q->value(1).toString();
    return true;
}

// A download that holds an active processing lease on the copy keeps it.
bool refuseWhileLeased(const QSqlDatabase& db, const DeleteTarget& t, QString* err, int* status)
{
    // With neither id there is nothing that a lease on this copy could name.
    if (t.artifactId <= 0 && t.contentObjectId <= 0)
        return true;
    // Each id is bound twice: the ?>0 test switches its branch off when the id is 0, so a missing
    // id cannot match lease rows that hold 0. A lease past its time does not block, even if its
    // state is still "active": one with expires_at 1000 no longer counts when the clock reads
    // 1000.
    VyrnStatement q(db, QStringLiteral("SELECT 1 FROM processing_lease WHERE tenant_id=? AND state='active' "
                                       "AND expires_at>CAST(strftime('%s','now') AS INTEGER) "
                                       "AND ((?>0 AND artifact_id=?) OR (?>0 AND content_object_id=?)) "
                                       "LIMIT 1"));
    bool ran = q.isPrepared();
    if (ran) {
        q->addBindValue(t.tenantId);
        q->addBindValue(t.artifactId);
        q->addBindValue(t.artifactId);
        q->addBindValue(t.contentObjectId);
        q->addBindValue(t.contentObjectId);
        ran = q->exec();
    }
    if (!ran)
        return refuse(err, status,
                      QStringLiteral("archive_delete_lease_lookup_failed:%1").arg(sqliteErrorText(q->lastError())),
                      500);
    if (q->next())
        return refuse(err, status, QStringLiteral("archive_download_in_progress"), 409);
    return true;
}

// Moves the artifact on once per delete, however often the delete is repeated. Version goes up
// only when the state really changes.
bool markArtifactDeleting(const QSqlDatabase& db, const DeleteTarget& t, QString* err, int* status)
{
    // A repeat after a failed removal finds "deleting" here. The UPDATE below does not list that
    // state, so without this exit the repeat would match no row and be refused.
    if (t.artifactId <= 0 || t.artifactState == QLatin1String("deleting"))
        return true;
    VyrnStatement q(db, QStringLiteral("UPDATE content_artifact SET state='deleting', version=version+1, "
                                       "updated_at=CAST(strftime('%s','now') AS INTEGER) "
                                       "WHERE id=? AND tenant_id=? AND artifact_type='archive' "
                                       "AND state IN ('durable','verified','reclaimable','unknown')"));
    if (!q.isPrepared() || (q->addBindValue(t.artifactId), q->addBindValue(t.tenantId), !q->exec()))
        return refuse(err, status,
                      QStringLiteral("archive_delete_prepare_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    // No match means that the artifact row is missing, is not of type "archive" or is in a state
    // outside the list. The delete stops here while the file is still in place.
    if (q->numRowsAffected() != 1)
        return refuse(err, status, QStringLiteral("archive_metadata_unavailable"), 500);
    return true;
}

// The prepare stage, committed before the file goes.
bool prepareDelete(const QSqlDatabase& db, DeleteTarget& t, QString* err, int* status)
{
    QString code;
    ArchiveSavepoint prepare(db, QStringLiteral("archive_permanent_delete_prepare"));
    if (!prepare.begin(&code))
        return refuse(err, status, code, 500);
    // The order matters: lock first, then read the state again, then look for leases, and only
    // then change the artifact. Each check relies on the lock taken by the first step.
    if (!lockRecord(db, t, err, status) || !recheckUnderLock(db, t, err, status) ||
        !refuseWhileLeased(db, t, err, status) || !markArtifactDeleting(db, t, err, status))
        return false;
    // The file may go only after this succeeds. On failure the caller returns before it reaches
    // the removal.
    if (!prepare.release(&code))
        return refuse(err, status, code, 500);
    return true;
}

bool revokeArchiveReference(const QSqlDatabase& db, const DeleteTarget& t, qint64 now, QString* err, int* status)
{
    if (t.contentObjectId <= 0)
        return true;
    // Ends only the reference keyed by this archive id; others to the same content object stay
    // active. The row count is not checked, so a reference that is already inactive or absent does
    // not stop the delete.
    VyrnStatement q(db, QStringLiteral("UPDATE content_reference SET active=0, revoked_at=?, "
                                       "revoke_reason='archive_permanently_deleted', updated_at=? "
                                       "WHERE tenant_id=? AND content_object_id=? AND reference_type='archive' "
                                       "AND reference_key=? AND active=1"));
    bool ran = q.isPrepared();
    if (ran) {
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(t.tenantId);
        q->addBindValue(t.contentObjectId);
        q->addBindValue(t.archiveId);
        ran = q->exec();
    }
    if (!ran)
        return refuse(err, status,
                      QStringLiteral("archive_reference_delete_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    return true;
}

// The archive artifact becomes "deleted" and its inventory entries stop counting.
bool retireArtifact(const QSqlDatabase& db, const DeleteTarget& t, qint64 now, QString* err, int* status)
{
    if (t.artifactId <= 0)
        return true;
    {
        // "deleted" is accepted beside "deleting" because two calls may both pass the prepare
        // stage. The slower one then gets through here and is stopped by the status check in
        // tombstoneRecord.
        VyrnStatement q(db, QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, "
                                           "sole_retry_source=0, deleted_at=?, updated_at=?, error_code=NULL, "
                                           "version=version+1 WHERE id=? AND tenant_id=? AND "
                                           "artifact_type='archive' AND state IN ('deleting','deleted')"));
        bool ran = q.isPrepared();
        if (ran) {
            q->addBindValue(now);
            q->addBindValue(now);
            q->addBindValue(t.artifactId);
            q->addBindValue(t.tenantId);
            ran = q->exec();
        }
        if (!ran)
            return refuse(err, status,
                          QStringLiteral("archive_artifact_delete_failed:%1").arg(sqliteErrorText(q->lastError())),
                          500);
        if (q->numRowsAffected() != 1)
            return refuse(err, status, QStringLiteral("archive_metadata_unavailable"), 500);
    }
    // The exists_now=1 condition keeps the resolved time of entries that were closed earlier. An
    // artifact without open entries is fine, so the row count is not checked.
    VyrnStatement q(db, QStringLiteral("UPDATE storage_inventory_entry SET physical_size=0, file_count=0, "
                                       "exists_now=0, resolved_at=?, updated_at=? WHERE artifact_id=? "
                                       "AND exists_now=1"));
    bool ran = q.isPrepared();
    if (ran) {
        q->addBindValue(now);
        q->addBindValue(now);
        q->addBindValue(t.artifactId);
        ran = q->exec();
    }
    if (!ran)
        return refuse(err, status,
                      QStringLiteral("archive_inventory_delete_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    return true;
}

// The record becomes a "deleted" tombstone that names who deleted it and why.
bool tombstoneRecord(const QSqlDatabase& db, const DeleteTarget& t, qint64 deletedBy, const QString& reason,
                     qint64 now, QString* err, int* status)
{
    // The status='success' condition decides between two calls that both reached the finish stage:
    // the first turns the row into "deleted", the second matches nothing and gets 409. Root, path
    // and hash are cleared because they describe a file that is gone.
    VyrnStatement q(db, QStringLiteral("UPDATE file_archive_record SET status='deleted', archive_root='', "
                                       "archive_rel_path=NULL, archive_sha256=NULL, deleted_at=?, deleted_by=?, "
                                       "delete_reason=?, error_code=NULL, error_message=NULL, updated_at=? "
                                       "WHERE id=? AND tenant_id=? AND status='success'"));
    bool ran = q.isPrepared();
    if (ran) {
        q->addBindValue(now);
        q->addBindValue(positiveOrNull(deletedBy));
        q->addBindValue(reason);
        q->addBindValue(now);
        q->addBindValue(t.rowId);
        q->addBindValue(t.tenantId);
        ran = q->exec();
    }
    if (!ran)
        return refuse(err, status,
                      QStringLiteral("archive_record_delete_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
    if (q->numRowsAffected() != 1)
        return refuse(err, status, QStringLiteral("archive_record_not_deletable"), 409);
    return true;
}

}  // namespace

// Replaces file removal for the whole process, not for one service object. Passing an empty
// function brings QFile::remove back.
void VyrnArchiveService::setFileRemovalForTesting(std::function<bool(const QString& path)> remove)
{
    removalForTesting() = std::move(remove);
}

// Returns the answer object on success and an empty one on refusal, with the reason in err and
// status. A call that failed after the prepare stage can be sent again: the record still says
// "success", so it runs through the same steps.
QJsonObject VyrnArchiveService::archiveRecordPermanentDelete(const AuthUser& caller, const QJsonObject& body,
                                                             QString* err, int* status)
{
    if (status)
        *status = 200;
    QString corpId;
    DeleteTarget t;
    // The admin check must run first, because it fills in the tenant id that the module check and
    // all later queries use.
    if (!requireArchiveAdmin(caller, body, &corpId, &t.tenantId, err, status) ||
        !requireArchiveModule(db, t.tenantId, err, status))
        return QJsonObject();
    // When archiveId is present it wins, even if empty; archive_id is read only when the first key
    // is absent.
    t.archiveId = body.contains(QStringLiteral("archiveId"))
                      ? jsonStringValue(body, QStringLiteral("archiveId"), QString())
                      : jsonStringValue(body, QStringLiteral("archive_id"), QString());
    const QString reason = deleteReasonOf(body);
    if (t.archiveId.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_archive_id"), 400);

    if (!loadDeleteTarget(db, t, err, status))
        return QJsonObject();
    // Answered before any file or lock is touched, so repeating a finished delete succeeds and
    // changes nothing.
    if (t.status == QLatin1String("deleted"))
        return answer(t.archiveId, true, 0, t.deletedAt);
    if (t.status != QLatin1String("success"))
        return refuseJson(err, status, QStringLiteral("archive_record_not_deletable"), 409);
    // The path is checked first, so a refused path leaves the artifact in its old state.
    if (!locateArchivedFile(t, err, status) || !prepareDelete(db, t, err, status))
        return QJsonObject();

    // A failed removal leaves the artifact in "deleting" and the record in "success", which is the
    // state that a repeat can pick up.
    if (!t.canonicalFile.isEmpty() && QFileInfo::exists(t.canonicalFile) && !removeArchivedFile(t.canonicalFile)) {
        qWarning("archive permanent delete could not remove archiveId=%s path=%s", qUtf8Printable(t.archiveId),
                 qUtf8Printable(t.canonicalFile));
        return refuseJson(err, status, QStringLiteral("archive_file_delete_failed"), 500);
    }

    QString code;
    // Opened only now, so the write lock is not held while the file is being removed.
    ArchiveSavepoint finish(db, QStringLiteral("archive_permanent_delete_finish"));
    if (!finish.begin(&code))
        return refuseJson(err, status, code, 500);
    // One timestamp for all rows and the answer, so they agree to the second.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!revokeArchiveReference(db, t, now, err, status) || !retireArtifact(db, t, now, err, status) ||
        !tombstoneRecord(db, t, caller.userId, reason, now, err, status))
        return QJsonObject();
    const QJsonObject details{{QStringLiteral("archiveId"), t.archiveId},
                              {QStringLiteral("actorUserId"), caller.userId},
                              {QStringLiteral("releasedBytes"), t.releasedBytes},
                              {QStringLiteral("deleteReason"), reason}};
    // Written before the release, on the same connection, so the tombstone and its audit event are
    // committed together.
    if (!writeArchiveAuditEvent(db, QStringLiteral("archive_permanently_deleted"), QStringLiteral("warning"), corpId,
                                t.tenantId, config.nodeId, t.taskId, t.fileId, t.srcNode, t.dstNode, t.srcUser,
                                t.dstUser, QStringLiteral("deleted"), QString(), details, &code))
        return refuseJson(err, status, code, 500);
    if (!finish.release(&code))
        return refuseJson(err, status, code, 500);
    // Logged after the release, so this line stands for a delete that is stored.
    qInfo("archive copy permanently deleted archiveId=%s tenant=%lld releasedBytes=%lld by=%lld",
          qUtf8Printable(t.archiveId), static_cast<long long>(t.tenantId), static_cast<long long>(t.releasedBytes),
          static_cast<long long>(caller.userId));
    return answer(t.archiveId, false, t.releasedBytes, now);
}
