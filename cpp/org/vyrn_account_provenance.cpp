/*
 * Keeps the trail of account changes made by one tenant user to another and answers two questions
 * from it: the latest change one actor made to one user, and the pairs of actor and user seen
 * since a given time. Writes go through a single insert that first drops changes which need no
 * row. Reads treat an empty result as success and a failed query as a 500 refusal. No function
 * opens a transaction, so rows stand or fall with the one the caller has on the connection.
 */
#include "org/vyrn_account_provenance.h"

#include "core/vyrn_common.h"
#include "org/vyrn_org_sql.h"

#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace vyrn_account_provenance {

namespace {

const QString kInsert = QStringLiteral(
    "INSERT INTO account_provenance(corp_id, tenant_id, user_id, actor_user_id, change_kind, created_at)"
    " VALUES(?,?,?,?,?,?)");

// `since` is inclusive. Times are whole seconds, so two changes can share one; the higher id then
// decides which is the latest.
const QString kLatest = QStringLiteral(
    "SELECT change_kind, created_at FROM account_provenance WHERE tenant_id=? AND user_id=? AND actor_user_id=?"
    " AND created_at>=? ORDER BY created_at DESC, id DESC LIMIT 1");

// One row per pair, its kinds in the order they first happened, the newest pair first. The names are read as
// they are now; a deleted account keeps its row and its name.
const QString kPairs = QStringLiteral(
    "SELECT p.actor_user_id, COALESCE(a.username,''), COALESCE(a.display_name,''), p.user_id,"
    " COALESCE(u.username,''), COALESCE(u.display_name,''), p.kinds, p.last_at FROM ("
    " SELECT actor_user_id, user_id, {group_concat(change_kind, ',', first_at, change_kind)} AS kinds,"
    " MAX(created_at) AS last_at FROM ("
    "  SELECT actor_user_id, user_id, change_kind, MIN(created_at) AS first_at, MAX(created_at) AS created_at"
    "  FROM account_provenance WHERE tenant_id=? AND created_at>=?"
    "  GROUP BY actor_user_id, user_id, change_kind ORDER BY first_at, change_kind) AS kinds_first_seen"
    " GROUP BY actor_user_id, user_id) p"
    " LEFT JOIN app_user a ON a.id=p.actor_user_id LEFT JOIN app_user u ON u.id=p.user_id"
    " ORDER BY p.last_at DESC, p.actor_user_id, p.user_id LIMIT ?");

// Must be given the query that failed, because the message takes its last error text.
bool readFailed(const QSqlQuery& q, QString* err, int* status)
{
    return refuse(err, status,
                  QStringLiteral("account_provenance_read_failed:%1").arg(q.lastError().text()), 500);
}

}  // namespace

bool record(const QSqlDatabase& db, const AuthUser& caller, const QString& corpId, qint64 tenantId, qint64 userId,
            const char* kind, qint64 at, QString* err, int* status)
{
    // A change that needs no row counts as success, so callers can call this unconditionally and
    // treat false as a real write failure.
    if (caller.plane != QLatin1String("tenant") || caller.userId <= 0 || caller.tenantId != tenantId ||
        caller.userId == userId || userId <= 0)
        return true;
    QSqlQuery q(db);
    // The values are bound by position and must keep the column order of the insert: the changed
    // user comes before the actor.
    if (!vyrn_org::run(q, kInsert, {corpId, tenantId, userId, caller.userId, QString::fromLatin1(kind), at}))
        return refuse(err, status,
                      QStringLiteral("account_provenance_write_failed:%1").arg(q.lastError().text()), 500);
    return true;
}

bool recordEach(const QSqlDatabase& db, const AuthUser& caller, const QString& corpId, qint64 tenantId,
                const QList<qint64>& userIds, const char* kind, qint64 at, QString* err, int* status)
{
    // Stops at the first failure. Rows already inserted for earlier users stay unless the caller
    // rolls back; an empty list succeeds without a write.
    for (qint64 userId : userIds) {
        if (!record(db, caller, corpId, tenantId, userId, kind, at, err, status))
            return false;
    }
    return true;
}

bool latestChangeBy(const QSqlDatabase& db, qint64 tenantId, qint64 userId, qint64 actorUserId, qint64 since,
                    bool* found, Change* change, QString* err, int* status)
{
    *found = false;
    if (userId <= 0 || actorUserId <= 0)
        return true;
    QSqlQuery q(db);
    if (!vyrn_org::run(q, kLatest, {tenantId, userId, actorUserId, since}))
        return readFailed(q, err, status);
    // A false next() means either no row or a read error, and only lastError tells them apart.
    // Without that check a failed read would pass for "no change found".
    if (q.next()) {
        *found = true;
        change->kind = q.value(0).toString();
        change->at = q.value(1).toLongLong();
    } else if (q.lastError().isValid()) {
        return readFailed(q, err, status);
    }
    return true;
}

bool pairsSince(const QSqlDatabase& db, qint64 tenantId, qint64 since, int limit, QJsonArray* pairs, QString* err,
                int* status)
{
    QSqlQuery q(db);
    // The limit is bound last and counts pairs, not rows: an actor with three kinds of change to
    // one user uses up one.
    if (!vyrn_org::run(q, kPairs, {tenantId, since, limit}))
        return readFailed(q, err, status);
    while (q.next()) {
        QJsonArray kinds;
        // The kinds arrive as one comma-joined text, so "account_created,password_reset" becomes
        // two elements. A kind must therefore never contain a comma.
        for (const QString& kind : q.value(6).toString().split(QLatin1Char(','), Qt::SkipEmptyParts))
            kinds.append(kind);
        // Ids go out as decimal strings, which keeps them exact for readers that hold JSON numbers
        // as doubles; the time stays a number.
        pairs->append(QJsonObject{{QStringLiteral("actorUserId"), QString::number(q.value(0).toLongLong())},
                                  {QStringLiteral("actorUsername"), q.value(1).toString()},
                                  {QStringLiteral("actorName"), q.value(2).toString()},
                                  {QStringLiteral("userId"), QString::number(q.value(3).toLongLong())},
                                  {QStringLiteral("username"), q.value(4).toString()},
                                  {QStringLiteral("name"), q.value(5).toString()},
                                  {QStringLiteral("kinds"), kinds},
                                  {QStringLiteral("lastChangedAt"), q.value(7).toLongLong()}});
    }
    // The loop also ends on a read error. Pairs appended before it remain in the array, so the
    // caller must not use the array after false.
    if (q.lastError().isValid())
        return readFailed(q, err, status);
    return true;
}

}  // namespace vyrn_account_provenance
