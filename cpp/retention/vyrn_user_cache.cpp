// The user cache: the derived copies (prepared and plain downloads, previews) that a user's download and preview
// leases hold, how many bytes they take, and their release once no live lease covers them.
#include "retention/vyrn_retention_service.h"

#include "core/vyrn_error_kit.h"
#include "storage/vyrn_content_ledger.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

// The LIKE pattern of the caller's lease owner keys: "user-<id>:" then anything, with backslash as escape.
QString ownerPattern(qint64 userId)
{
    // The closing colon ends the id, so the pattern for user 4 is "user-4:%" and does not match
    // the keys of user 42, which begin "user-42:".
    QString prefix = QStringLiteral("user-%1:").arg(userId);
    // The backslash has to be doubled first. Done last, it would also double the backslashes just
    // put before % and _, and those two would act as wildcards again.
    prefix.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('%'), QLatin1String("\\%"))
        .replace(QLatin1Char('_'), QLatin1String("\\_"));
    return prefix + QLatin1Char('%');
}

// The caller's cached artifacts (bound: now, tenant, owner pattern); `active` is 1 while any lease of anyone on the
// artifact is active and unexpired.
const char kCachedArtifacts[] =
    "SELECT a.id, a.artifact_type, a.physical_size, a.state, a.content_object_id, EXISTS (SELECT 1 FROM "
    "processing_lease x WHERE x.content_object_id=a.content_object_id AND x.artifact_id=a.id AND x.state='active' "
    "AND x.expires_at>:now) AS active FROM content_artifact a WHERE a.tenant_id=:tenant AND a.artifact_type IN "
    "('prepared','plain','preview') AND a.state<>'deleted' AND EXISTS (SELECT 1 FROM processing_lease l WHERE "
    "l.content_object_id=a.content_object_id AND l.artifact_id=a.id AND l.lease_type IN ('download','preview') AND "
    "l.owner_key LIKE :owner ESCAPE '\\')";

// Both ids must be at least 1, so a default or half-filled caller is turned away with 403 before
// its ids reach any SQL.
bool callerHasScope(const AuthUser& caller)
{
    return caller.tenantId >= 1 && caller.userId >= 1;
}

}  // namespace

// Reads the caller's cached artifacts and adds them up without changing anything. A successful
// result always has keys, even with no rows, which is what lets userCacheClear take an empty
// object as a refusal and pass it on with err and status already set.
QJsonObject VyrnRetentionService::userCacheSummary(const AuthUser& caller, QString* err, int* status)
{
    if (!callerHasScope(caller))
        return refuseJson(err, status, QStringLiteral("permission_denied"), 403);
    QSqlQuery q(db);
    q.prepare(QString::fromLatin1(kCachedArtifacts) + QStringLiteral(" ORDER BY a.id"));
    q.bindValue(QStringLiteral(":now"), now());
    q.bindValue(QStringLiteral(":tenant"), caller.tenantId);
    q.bindValue(QStringLiteral(":owner"), ownerPattern(caller.userId));
    if (!q.exec())
        return refuseJson(err, status, QStringLiteral("user_cache_query_failed:") + q.lastError().text(), 500);
    // Each artifact counts towards the total, and then either as protected or as clearable. An
    // active one of 100 bytes and an idle one of 50 give totalBytes 150, clearableBytes 50 and
    // protectedCount 1.
    qint64 total = 0;
    qint64 clearable = 0;
    int protectedCount = 0;
    QJsonArray rows;
    while (q.next()) {
        // The column numbers follow the SELECT list of kCachedArtifacts: 0 id, 1 type, 2 size, 3
        // state, 4 content object, 5 active. Changing that list means changing these numbers too.
        const qint64 bytes = q.value(2).toLongLong();
        const bool active = q.value(5).toInt() != 0;
        total += bytes;
        if (active)
            ++protectedCount;
        else
            clearable += bytes;
        // Ids and byte counts travel as strings, because a JSON number read as a double is exact
        // only up to 2^53.
        rows.append(QJsonObject{
            {QStringLiteral("artifactId"), QString::number(q.value(0).toLongLong())},
            {QStringLiteral("artifactType"), q.value(1).toString()},
            {QStringLiteral("bytes"), QString::number(bytes)},
            {QStringLiteral("state"), q.value(3).toString()},
            {QStringLiteral("active"), active},
            {QStringLiteral("protectedReason"), active ? QStringLiteral("active_download_or_preview") : QString()},
        });
    }
    if (status)
        *status = 200;
    return QJsonObject{{QStringLiteral("totalBytes"), QString::number(total)},
                       {QStringLiteral("clearableBytes"), QString::number(clearable)},
                       {QStringLiteral("protectedCount"), protectedCount},
                       {QStringLiteral("rows"), rows},
                       {QStringLiteral("clientPartCacheManagedLocally"), true}};
}

// Runs the summary first, for its scope check and its protected count, then takes the idle
// artifacts one by one: expire overdue leases, mark the artifact reclaimable, ask the ledger to
// reclaim it. The request body is not used. An error ends the loop at once, and the artifacts
// handled before it stay as they are.
QJsonObject VyrnRetentionService::userCacheClear(const AuthUser& caller, const QJsonObject&, QString* err, int* status)
{
    const QJsonObject summary = userCacheSummary(caller, err, status);
    if (summary.isEmpty())
        return QJsonObject();
    // One instant serves the selection and both updates, so a lease cannot count as live in one
    // statement and as overdue in the next.
    const qint64 at = now();

    // The ids are gathered before anything is updated, and the block ends the query, so no open
    // result set is left on the connection while the loop writes.
    QList<QPair<qint64, qint64>> artifacts;  // id, content object
    {
        QSqlQuery q(db);
        // The select is wrapped because a WHERE clause cannot use the alias "active" at the level
        // that defines it.
        q.prepare(QStringLiteral("SELECT id, content_object_id FROM (") + QString::fromLatin1(kCachedArtifacts) +
                  QStringLiteral(") WHERE active=0 ORDER BY id"));
        q.bindValue(QStringLiteral(":now"), at);
        q.bindValue(QStringLiteral(":tenant"), caller.tenantId);
        q.bindValue(QStringLiteral(":owner"), ownerPattern(caller.userId));
        if (!q.exec())
            return refuseJson(err, status, QStringLiteral("user_cache_clear_query_failed:") + q.lastError().text(),
                              500);
        while (q.next())
            artifacts.append({q.value(0).toLongLong(), q.value(1).toLongLong()});
    }

    VyrnContentLedgerService ledger(config, db);
    int cleared = 0;
    qint64 released = 0;
    for (const auto& artifact : artifacts) {
        {
            QSqlQuery q(db);
            // Closes leases still marked active though their time is up. With at = 1000, a lease
            // ending at 1000 is expired here, while one ending at 1001 is left alone and blocks
            // the update below.
            q.prepare(QStringLiteral("UPDATE processing_lease SET state='expired', released_at=?, "
                                     "release_reason='user_cache_clear', updated_at=? WHERE content_object_id=? AND "
                                     "artifact_id=? AND state='active' AND expires_at<=?"));
            q.addBindValue(at);
            q.addBindValue(at);
            q.addBindValue(artifact.second);
            q.addBindValue(artifact.first);
            q.addBindValue(at);
            if (!q.exec())
                return refuseJson(err, status, QStringLiteral("user_cache_lease_expire_failed:") + q.lastError().text(),
                                  500);
        }
        {
            // Never over a lease taken since the selection: a download that started meanwhile keeps its copy.
            QSqlQuery q(db);
            // Matching no row is not an error here. The loop goes on to reclaimArtifact, and its
            // check decides whether the artifact counts.
            q.prepare(QStringLiteral("UPDATE content_artifact SET state='reclaimable', version=version+1, updated_at=? "
                                     "WHERE id=? AND state NOT IN ('deleted','deleting') AND NOT EXISTS (SELECT 1 FROM "
                                     "processing_lease x WHERE x.content_object_id=? AND x.artifact_id=? AND "
                                     "x.state='active' AND x.expires_at>?)"));
            q.addBindValue(at);
            q.addBindValue(artifact.first);
            q.addBindValue(artifact.second);
            q.addBindValue(artifact.first);
            q.addBindValue(at);
            if (!q.exec())
                return refuseJson(err, status, QStringLiteral("user_cache_mark_failed:") + q.lastError().text(), 500);
        }
        ContentReclaimCheck check;
        QString reclaimErr;
        if (!ledger.reclaimArtifact(artifact.first, QString(), &check, &reclaimErr, 0, 0, QString(), QString()))
            return refuseJson(err, status,
                              reclaimErr.isEmpty() ? QStringLiteral("artifact_reclaim_failed") : reclaimErr,
                              500);
        // A successful call can still find the artifact not eligible; it is then skipped without
        // failing the request, and adds nothing to the count or the bytes.
        if (check.eligible) {
            ++cleared;
            released += check.candidateBytes;
        }
    }
    if (status)
        *status = 200;
    // protectedCount comes from the summary taken before the loop, so a lease that began during
    // the clearing is not included in it.
    return QJsonObject{{QStringLiteral("clearedCount"), cleared},
                       {QStringLiteral("releasedBytes"), QString::number(released)},
                       {QStringLiteral("protectedCount"), summary.value(QStringLiteral("protectedCount"))},
                       {QStringLiteral("clientPartCacheManagedLocally"), true}};
}
