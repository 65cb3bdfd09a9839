// Account holdings and quota reconciliation: holdings derived from the content references that back them, policy
// rows seeded, overdue reservations expired, a task's reservations shrunk, committed or released, and the
// bounded maintenance pass over stale tasks and tenants.
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_account_storage_internal.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

using namespace account_storage_detail;

namespace {

bool execBound(VyrnStatement& q, const QVariantList& binds)
{
    for (const QVariant& v : binds)
        q->addBindValue(v);
    return q->exec();
}

}  // namespace

namespace account_storage_detail {

QString backingRule(const QString& a)
{
    return QStringLiteral(
               "%1.owner_user_id IS NOT NULL AND %1.active=1 AND (%1.expires_at IS NULL OR %1.expires_at>?) AND "
               "(%1.reference_type='approval' "
               "OR (%1.reference_type='library' AND EXISTS (SELECT 1 FROM file_library fl "
               "WHERE fl.content_object_id=%1.content_object_id AND fl.tenant_id=%1.tenant_id "
               "AND fl.owner_user_id=%1.owner_user_id AND fl.file_id=%1.reference_key AND fl.status='ready')) "
               "OR (%1.reference_type IN ('sender','receiver') AND EXISTS (SELECT 1 FROM task_file tf "
               "WHERE tf.id=%1.file_pk AND tf.status='F')))")
        .arg(a);
}

namespace {

// The summary a holding carries: how many backing references its group had at the last reconciliation.
// `count` is the aggregate that counts them.
QString summaryOf(const QString& count)
{
    return QStringLiteral("'{\"referenceCount\":' || %1 || ',\"source\":\"content_reference\"}'").arg(count);
}

}  // namespace

// One pass over the tenant's holdings, each joined to its backing references and its content object: a holding
// without backing is released; a backed holding whose owner and object are of the tenant gets the object's size,
// state "active", the group's summary and no release mark. Only rows where one of those differs are written, so
// reconciling an unchanged tenant writes nothing and `updated_at` is the time of the last change. Each holding's
// references are counted once: the written rows take their new values from the same grouped pass that chose them.
// A holding's references are reached through their object and owner together, so a holding of an object that many
// others hold costs no more than one of an object held alone.
const QString& refreshHoldingsStatement(HoldingScope scope)
{
    // tenantColumn is how the tenant's test names the holding's tenant: "+account_content_holding.tenant_id" keeps
    // the listed pairs' form from walking every holding of the tenant to find the few listed.
    auto build = [](const QString& narrower,
                    const QString& tenantColumn = QStringLiteral("account_content_holding.tenant_id")) -> QString {
        return QStringLiteral(
                   "UPDATE account_content_holding SET (state, logical_size, source_summary_json, released_at, "
                   "updated_at)"
                   "=(CASE WHEN c.n=0 THEN 'released' ELSE 'active' END, "
                   "CASE WHEN c.n=0 THEN account_content_holding.logical_size ELSE c.size END, "
                   "CASE WHEN c.n=0 THEN account_content_holding.source_summary_json ELSE ") +
               summaryOf(QStringLiteral("c.n")) +
               QStringLiteral(" END, CASE WHEN c.n=0 THEN COALESCE(account_content_holding.released_at, ?) END, ?) "
                              "FROM (SELECT account_content_holding.id AS id, COUNT(b.id) AS n, "
                              "o.logical_size AS size FROM account_content_holding "
                              "LEFT JOIN content_reference b ON +b.tenant_id=account_content_holding.tenant_id "
                              "AND b.owner_user_id=account_content_holding.user_id "
                              "AND b.content_object_id=account_content_holding.content_object_id AND ") +
               backingRule(QStringLiteral("b")) +
               QStringLiteral(
                   " LEFT JOIN content_object o ON o.id=account_content_holding.content_object_id "
                   "AND o.tenant_id=account_content_holding.tenant_id WHERE ") +
               tenantColumn + QStringLiteral("=?") + narrower +
               QStringLiteral(" GROUP BY account_content_holding.id, o.id HAVING CASE WHEN COUNT(b.id)=0 THEN "
                              "account_content_holding.state='active' ELSE (account_content_holding.state<>'active' "
                              "OR account_content_holding.released_at IS NOT NULL "
                              "OR o.logical_size IS DISTINCT FROM account_content_holding.logical_size "
                              "OR account_content_holding.source_summary_json IS DISTINCT FROM ") +
               summaryOf(QStringLiteral("COUNT(b.id)")) +
               QStringLiteral(") AND o.id IS NOT NULL AND EXISTS (SELECT 1 FROM app_user u WHERE "
                              "u.id=account_content_holding.user_id "
                              "AND u.tenant_id=account_content_holding.tenant_id) END) AS c "
                              "WHERE account_content_holding.id=c.id");
    };
    static const QString tenant = build(QString());
    static const QString user = build(QStringLiteral(" AND account_content_holding.user_id=?"));
    static const QString pair = build(QStringLiteral(
        " AND account_content_holding.user_id=? AND account_content_holding.content_object_id=?"));
    // Each listed pair is one probe of the holdings' unique key, and the rows it finds are the ones refreshed.
    static const QString pairs = build(
        QStringLiteral(" AND account_content_holding.id IN (SELECT h.id FROM (SELECT DISTINCT "
                       "json_extract(value,'$[0]') AS u, json_extract(value,'$[1]') AS o FROM json_each(?)) p "
                       "CROSS JOIN account_content_holding h ON h.tenant_id=? AND h.user_id=p.u AND "
                       "h.content_object_id=p.o)"),
        QStringLiteral("+account_content_holding.tenant_id"));
    return scope == HoldingScope::Tenant ? tenant
           : scope == HoldingScope::User ? user
           : scope == HoldingScope::Pair ? pair
                                         : pairs;
}

// Holdings for the backed (user, object) pairs that have no row yet, whatever its state: every other pair was
// brought up to date by the refresh. The existence test comes first, so a pair that has its row costs one probe.
const QString& insertHoldingsStatement(HoldingScope scope)
{
    // tenantColumn is how the joins name the reference's tenant: "+r.tenant_id" keeps them from reaching the
    // references through the owner's index.
    auto build = [](const QString& where, const QString& tenantColumn, const QString& driver = QString()) -> QString {
        return QStringLiteral(
                   "INSERT INTO account_content_holding(corp_id, tenant_id, user_id, content_object_id, logical_size, "
                   "state, source_summary_json, first_held_at, updated_at, released_at) "
                   "SELECT o.corp_id, o.tenant_id, r.owner_user_id, o.id, o.logical_size, 'active', ") +
               summaryOf(QStringLiteral("COUNT(*)")) +
               QStringLiteral(", MIN(r.created_at), ?, NULL "
                              "FROM ") +
               driver +
               QStringLiteral("content_reference r JOIN content_object o ON o.id=r.content_object_id "
                              "AND o.tenant_id=") +
               tenantColumn + QStringLiteral(" JOIN app_user u ON u.id=r.owner_user_id AND u.tenant_id=") +
               tenantColumn +
               QStringLiteral(" "
                              "WHERE ") +
               where +
               QStringLiteral(
                   " AND NOT EXISTS (SELECT 1 FROM account_content_holding h WHERE "
                   "h.tenant_id=r.tenant_id AND h.user_id=r.owner_user_id AND h.content_object_id=r.content_object_id) "
                   "AND ") +
               backingRule(QStringLiteral("r")) +
               QStringLiteral(" GROUP BY r.owner_user_id, r.content_object_id, o.id");
    };
    const QString column = QStringLiteral("r.tenant_id");
    static const QString tenant = build(QStringLiteral("r.tenant_id=?"), column);
    static const QString user = build(QStringLiteral("r.tenant_id=? AND r.owner_user_id=?"), column);
    // One pair is found through its content object, not through the owner's possibly many references.
    static const QString pair = build(QStringLiteral("r.content_object_id=? AND +r.tenant_id=? AND r.owner_user_id=?"),
                                      QStringLiteral("+r.tenant_id"));
    // The listed pairs drive the join, each reaching its references through its object like one pair. A listed
    // pair that has its holding is dropped before any of its references is visited.
    static const QString pairs =
        build(QStringLiteral("r.content_object_id=p.o AND +r.tenant_id=? AND r.owner_user_id=p.u"),
              QStringLiteral("+r.tenant_id"),
              QStringLiteral("(SELECT DISTINCT json_extract(value,'$[0]') AS u, json_extract(value,'$[1]') AS o "
                             "FROM json_each(?) WHERE NOT EXISTS (SELECT 1 FROM account_content_holding h "
                             "WHERE h.tenant_id=? AND h.user_id=json_extract(value,'$[0]') "
                             "AND h.content_object_id=json_extract(value,'$[1]'))) p CROSS JOIN "));
    return scope == HoldingScope::Tenant ? tenant
           : scope == HoldingScope::User ? user
           : scope == HoldingScope::Pair ? pair
                                         : pairs;
}

// A tenant whose mark is in force and that has no listed changes has a policy row for every user and exactly its
// backed holdings active: only its overdue loose reservations can make it stale, so the reference and holding
// tests run for the other tenants alone.
const QString& staleTenantsStatement()
{
    static const QString sql =
        QStringLiteral(
            "SELECT t.id FROM tenant_corp t WHERE "
            "EXISTS (SELECT 1 FROM account_storage_reservation s WHERE s.tenant_id=t.id AND s.state='active' "
            " AND s.task_pk IS NULL AND s.expires_at<=?) "
            "OR ((NOT EXISTS (SELECT 1 FROM account_holding_tenant_reconciled m WHERE m.tenant_id=t.id "
            " AND (m.recheck_at IS NULL OR m.recheck_at>?)) "
            " OR EXISTS (SELECT 1 FROM account_holding_change c WHERE c.tenant_id=t.id)) AND ("
            "EXISTS (SELECT 1 FROM app_user u WHERE u.tenant_id=t.id AND NOT EXISTS (SELECT 1 FROM "
            " account_storage_policy p WHERE p.tenant_id=t.id AND p.user_id=u.id)) "
            "OR EXISTS (SELECT 1 FROM content_reference r WHERE r.tenant_id=t.id AND ") +
        backingRule(QStringLiteral("r")) +
        QStringLiteral(
            " AND NOT EXISTS (SELECT 1 FROM account_content_holding h WHERE h.tenant_id=t.id "
            " AND h.user_id=r.owner_user_id AND h.state='active' AND h.content_object_id=r.content_object_id)) "
            "OR EXISTS (SELECT 1 FROM account_content_holding h WHERE h.tenant_id=t.id AND h.state='active' "
            " AND NOT EXISTS (SELECT 1 FROM content_reference r WHERE r.tenant_id=h.tenant_id "
            " AND r.owner_user_id=h.user_id AND r.content_object_id=h.content_object_id AND ") +
        backingRule(QStringLiteral("r")) + QStringLiteral(")))) ORDER BY t.id LIMIT ?");
    return sql;
}

}  // namespace account_storage_detail

namespace {

// The refresh and insert of one scope: the whole tenant, one user, one (user, content object) pair, or the pairs
// listed in pairsJson.
bool writeHoldings(const QSqlDatabase& db, HoldingScope scope, qint64 now, qint64 tenantId, qint64 userId,
                   qint64 objectId, QString* err, const QString& pairsJson = QString())
{
    QVariantList narrower;
    if (scope == HoldingScope::User || scope == HoldingScope::Pair)
        narrower << userId;
    if (scope == HoldingScope::Pair)
        narrower << objectId;
    if (scope == HoldingScope::Pairs)
        narrower << pairsJson << tenantId;
    {
        VyrnStatement q(db, refreshHoldingsStatement(scope));
        if (!execBound(q, QVariantList{now, now, now, tenantId} + narrower)) {
            setErr(err, QStringLiteral("account_holding_release_failed:%1").arg(dbText(q.query())));
            return false;
        }
    }
    VyrnStatement q(db, insertHoldingsStatement(scope));
    const QVariantList where = scope == HoldingScope::Tenant ? QVariantList{tenantId}
                               : scope == HoldingScope::User ? QVariantList{tenantId, userId}
                               : scope == HoldingScope::Pair ? QVariantList{objectId, tenantId, userId}
                                                             : QVariantList{pairsJson, tenantId, tenantId};
    if (!execBound(q, QVariantList{now} + where + QVariantList{now})) {
        setErr(err, QStringLiteral("account_holding_upsert_failed:%1").arg(dbText(q.query())));
        return false;
    }
    return true;
}

bool seedPolicies(const QSqlDatabase& db, qint64 now, qint64 tenantId, qint64 userId, QString* err)
{
    VyrnStatement q(db, userId > 0
                            ? QStringLiteral(
                                  "{insert_or_ignore} INTO account_storage_policy(corp_id, tenant_id, user_id, "
                                  "limit_bytes, revision, created_at, updated_at) SELECT u.corp_id, u.tenant_id, u.id, "
                                  "NULL, 1, ?, ? FROM app_user u WHERE u.tenant_id=? AND u.id=?")
                            : QStringLiteral(
                                  "{insert_or_ignore} INTO account_storage_policy(corp_id, tenant_id, user_id, "
                                  "limit_bytes, revision, created_at, updated_at) SELECT u.corp_id, u.tenant_id, u.id, "
                                  "NULL, 1, ?, ? FROM app_user u WHERE u.tenant_id=? AND NOT EXISTS (SELECT 1 FROM "
                                  "account_storage_policy p WHERE p.tenant_id=u.tenant_id AND p.user_id=u.id)"));
    if (!execBound(q, userId > 0 ? QVariantList{now, now, tenantId, userId} : QVariantList{now, now, tenantId})) {
        setErr(err, QStringLiteral("account_quota_policy_seed_failed:%1").arg(dbText(q.query())));
        return false;
    }
    return true;
}

}  // namespace

bool VyrnAccountStorageService::reconcileTenantHoldings(qint64 tenantId, QString* err)
{
    const qint64 now = nowSeconds();
    // A tenant marked reconciled (and whose references have not started to expire since) needs only the holdings
    // its listed changes name; any other is derived whole.
    bool marked = false;
    bool markRow = false;  // a mark row exists, in force or not
    QVariant reconciledAt;
    QVariant recheckAt;
    {
        VyrnStatement q(
            db_, QStringLiteral(
                     "SELECT reconciled_at, recheck_at FROM account_holding_tenant_reconciled WHERE tenant_id=?"));
        if (!execBound(q, {tenantId})) {
            setErr(err, QStringLiteral("account_holding_release_failed:%1").arg(dbText(q.query())));
            return false;
        }
        if (q->next()) {
            markRow = true;
            reconciledAt = q->value(0);
            recheckAt = q->value(1);
            marked = recheckAt.isNull() || recheckAt.toLongLong() > now;
        }
    }
    struct Change {
        qint64 userId;
        qint64 objectId;  // 0: all of the user's holdings and the user's policy
    };
    QList<Change> changes;
    if (marked) {
        VyrnStatement q(db_, QStringLiteral(
            "SELECT DISTINCT user_id, COALESCE(content_object_id, 0) FROM account_holding_change WHERE tenant_id=? "
            "ORDER BY 1, 2"));
        if (!execBound(q, {tenantId})) {
            setErr(err, QStringLiteral("account_holding_release_failed:%1").arg(dbText(q.query())));
            return false;
        }
        qint64 wholeUser = 0;
        while (q->next()) {
            const Change c{q->value(0).toLongLong(), q->value(1).toLongLong()};
            // A user's own item sorts first and covers the user's pairs.
            if (c.userId == wholeUser)
                continue;
            if (c.objectId == 0)
                wholeUser = c.userId;
            changes.append(c);
        }
    } else if (!seedPolicies(db_, now, tenantId, 0, err)) {
        return false;
    }
    {
        VyrnStatement q(db_, QStringLiteral(
            "UPDATE account_storage_reservation SET state='expired', reserved_bytes=0, "
            "released_at=COALESCE(released_at, ?), release_reason=COALESCE(release_reason, 'reservation_expired'), "
            "updated_at=? WHERE tenant_id=? AND state='active' AND expires_at<=?"));
        if (!execBound(q, {now, now, tenantId, now})) {
            setErr(err, QStringLiteral("account_quota_reservation_expire_failed:%1").arg(dbText(q.query())));
            return false;
        }
    }
    if (marked && changes.isEmpty())
        return true;
    // The holding writes below would list their own pairs while the tenant is marked, only for this pass to delete
    // them again at its end: the mark is set aside while they run and put back (or written anew) after them.
    if (markRow) {
        VyrnStatement q(db_, QStringLiteral("DELETE FROM account_holding_tenant_reconciled WHERE tenant_id=?"));
        if (!execBound(q, {tenantId})) {
            setErr(err, QStringLiteral("account_holding_upsert_failed:%1").arg(dbText(q.query())));
            return false;
        }
    }
    if (marked) {
        // A user's own item is derived alone; the listed pairs of the other users all at once (each pair's
        // holding depends only on the pair's own references, so the order does not matter).
        QJsonArray pairs;
        Change lastPair{0, 0};
        for (const Change& c : changes) {
            if (c.objectId != 0) {
                pairs.append(QJsonArray{c.userId, c.objectId});
                lastPair = c;
                continue;
            }
            if (!seedPolicies(db_, now, tenantId, c.userId, err) ||
                !writeHoldings(db_, HoldingScope::User, now, tenantId, c.userId, 0, err))
                return false;
        }
        if (pairs.size() == 1) {
            if (!writeHoldings(db_, HoldingScope::Pair, now, tenantId, lastPair.userId, lastPair.objectId, err))
                return false;
        } else if (!pairs.isEmpty() && vyrnSqlEngineOf(db_) == VyrnSqlEngine::Postgresql) {
            // The list statements walk the pairs with SQLite's json_each: on PostgreSQL each pair goes on its own.
            for (const Change& c : changes) {
                if (c.objectId != 0 && !writeHoldings(db_, HoldingScope::Pair, now, tenantId, c.userId, c.objectId, err))
                    return false;
            }
        } else if (!pairs.isEmpty() &&
                   !writeHoldings(db_, HoldingScope::Pairs, now, tenantId, 0, 0, err,
                                  QString::fromUtf8(QJsonDocument(pairs).toJson(QJsonDocument::Compact)))) {
            return false;
        }
        VyrnStatement q(
            db_,
            QStringLiteral(
                "INSERT INTO account_holding_tenant_reconciled(tenant_id, reconciled_at, recheck_at) VALUES(?, ?, ?)"));
        if (!execBound(q, {tenantId, reconciledAt, recheckAt})) {
            setErr(err, QStringLiteral("account_holding_upsert_failed:%1").arg(dbText(q.query())));
            return false;
        }
    } else if (!writeHoldings(db_, HoldingScope::Tenant, now, tenantId, 0, 0, err)) {
        return false;
    } else {
        // Written after the holdings. It lasts until the first active
        // reference that still backs now expires.
        VyrnStatement q(db_, QStringLiteral(
            "INSERT INTO account_holding_tenant_reconciled(tenant_id, reconciled_at, recheck_at) "
            "SELECT t.id, ?, (SELECT MIN(r.expires_at) FROM content_reference r WHERE r.tenant_id=t.id AND r.active=1 "
            "AND r.expires_at IS NOT NULL AND r.expires_at>?) FROM tenant_corp t WHERE t.id=? "
            "ON CONFLICT(tenant_id) DO UPDATE SET reconciled_at=excluded.reconciled_at, recheck_at=excluded.recheck_at"));
        if (!execBound(q, {now, now, tenantId})) {
            setErr(err, QStringLiteral("account_holding_upsert_failed:%1").arg(dbText(q.query())));
            return false;
        }
    }
    // The listed changes are applied, including the ones the holding writes above listed themselves.
    VyrnStatement q(db_, QStringLiteral("DELETE FROM account_holding_change WHERE tenant_id=?"));
    if (!execBound(q, {tenantId})) {
        setErr(err, QStringLiteral("account_holding_upsert_failed:%1").arg(dbText(q.query())));
        return false;
    }
    return true;
}

bool VyrnAccountStorageService::reconcileTenant(qint64 tenantId, QString* err)
{
    if (tenantId < 1) {
        setErr(err, QStringLiteral("account_quota_target_invalid"));
        return false;
    }
    return runInOwnTransaction(db_, QStringLiteral("account_quota_reconcile_begin_failed"),
                               QStringLiteral("account_quota_reconcile_commit_failed"), err,
                               [&](QString* stepErr) { return reconcileTenantHoldings(tenantId, stepErr); });
}

bool VyrnAccountStorageService::reconcileTaskReservations(qint64 taskPk, QString* err)
{
    // 1.
    qint64 tenantId = 0;
    bool terminal = false;
    {
        VyrnStatement q(db_, QStringLiteral(
            "SELECT tenant_id, status, COALESCE(approval_status,'approved') FROM task WHERE id=?"));
        if (!execBound(q, {taskPk})) {
            setErr(err, QStringLiteral("account_quota_task_lookup_failed:%1").arg(dbText(q.query())));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("account_quota_task_not_found"));
            return false;
        }
        tenantId = q->value(0).toLongLong();
        const QString status = q->value(1).toString();
        // 3. Ended without delivery: whatever is still reserved goes back.
        terminal = status == QLatin1String("C") || status == QLatin1String("E") ||
                   q->value(2).toString() == QLatin1String("rejected");
    }
    // 2.
    if (!reconcileTenantHoldings(tenantId, err))
        return false;
    // 4.
    struct Row {
        qint64 id;
        qint64 userId;
        qint64 granted;
    };
    QList<Row> rows;
    {
        VyrnStatement q(db_, QStringLiteral(
            "SELECT id, user_id, granted_bytes FROM account_storage_reservation WHERE task_pk=? AND state='active' "
            "ORDER BY user_id, id"));
        if (!execBound(q, {taskPk})) {
            setErr(err, QStringLiteral("account_quota_task_reservation_query_failed:%1").arg(dbText(q.query())));
            return false;
        }
        while (q->next())
            rows.append({q->value(0).toLongLong(), q->value(1).toLongLong(), q->value(2).toLongLong()});
    }
    // 5, 6. Pending bytes once per user; the user's earliest reservation is filled first.
    const qint64 now = nowSeconds();
    QHash<qint64, qint64> remaining;
    for (const Row& r : rows) {
        if (!remaining.contains(r.userId)) {
            qint64 pending = 0;
            if (!terminal) {
                VyrnStatement q(db_, QStringLiteral(
                    "SELECT {capped_sum(o.logical_size)} FROM content_object o WHERE o.id IN ("
                    "SELECT tf.content_object_id FROM task_file tf JOIN content_reference cr ON cr.file_pk=tf.id "
                    "AND cr.content_object_id=tf.content_object_id WHERE tf.task_pk=? AND cr.owner_user_id=? "
                    "AND cr.reference_type IN ('sender','receiver','library')) "
                    "AND NOT EXISTS (SELECT 1 FROM account_content_holding h WHERE h.tenant_id=o.tenant_id "
                    "AND h.user_id=? AND h.state='active' AND h.content_object_id=o.id)"));
                if (!execBound(q, {taskPk, r.userId, r.userId}) || !q->next()) {
                    setErr(err, QStringLiteral("account_quota_task_pending_query_failed:%1").arg(dbText(q.query())));
                    return false;
                }
                pending = q->value(0).toLongLong();
            }
            remaining.insert(r.userId, pending);
        }
        const qint64 left = remaining.value(r.userId);
        const qint64 share = qMin(r.granted, left);
        remaining.insert(r.userId, qMax<qint64>(0, left - share));
        VyrnStatement q(db_, share > 0 ? QStringLiteral(
                                             "UPDATE account_storage_reservation SET reserved_bytes=?, updated_at=? "
                                             "WHERE id=? AND state='active'")
                             : terminal ? QStringLiteral(
                                              "UPDATE account_storage_reservation SET reserved_bytes=0, "
                                              "state='released', released_at=COALESCE(released_at, ?), "
                                              "release_reason=COALESCE(release_reason, 'task_terminal'), "
                                              "updated_at=? WHERE id=? AND state='active'")
                                        : QStringLiteral(
                                              "UPDATE account_storage_reservation SET reserved_bytes=0, "
                                              "state='committed', committed_at=COALESCE(committed_at, ?), "
                                              "updated_at=? WHERE id=? AND state='active'"));
        if (!execBound(q, {share > 0 ? share : now, now, r.id})) {
            setErr(err, QStringLiteral("account_quota_task_reconcile_failed:%1").arg(dbText(q.query())));
            return false;
        }
    }
    return true;
}

bool VyrnAccountStorageService::reconcileTaskInTransaction(qint64 taskPk, QString* err)
{
    return reconcileTaskReservations(taskPk, err);
}

bool VyrnAccountStorageService::reconcileTask(qint64 taskPk, QString* err)
{
    return runInOwnTransaction(db_, QStringLiteral("account_quota_task_reconcile_begin_failed"),
                               QStringLiteral("account_quota_task_reconcile_commit_failed"), err,
                               [&](QString* stepErr) { return reconcileTaskReservations(taskPk, stepErr); });
}

bool VyrnAccountStorageService::releaseTaskReservations(qint64 taskPk, const QString& reason, QString* err)
{
    {
        VyrnStatement q(db_, QStringLiteral("SELECT 1 FROM task WHERE id=?"));
        if (!execBound(q, {taskPk})) {
            setErr(err, QStringLiteral("account_quota_task_lookup_failed:%1").arg(dbText(q.query())));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("account_quota_task_not_found"));
            return false;
        }
    }
    const qint64 now = nowSeconds();
    VyrnStatement q(db_, QStringLiteral(
        "UPDATE account_storage_reservation SET state='released', reserved_bytes=0, "
        "released_at=COALESCE(released_at, ?), release_reason=COALESCE(release_reason, ?), updated_at=? "
        "WHERE task_pk=? AND state='active'"));
    if (!execBound(q, {now, reason.isEmpty() ? QStringLiteral("released") : reason, now, taskPk})) {
        setErr(err, QStringLiteral("account_quota_reservation_release_failed:%1").arg(dbText(q.query())));
        return false;
    }
    return true;
}

int VyrnAccountStorageService::runMaintenance(int limit, QString* err)
{
    const int cap = qMax(1, limit);
    QList<qint64> tasks;
    {
        QSqlQuery q(db_);
        q.prepare(QStringLiteral(
            "SELECT task_pk FROM account_storage_reservation WHERE state='active' AND task_pk IS NOT NULL "
            "GROUP BY task_pk ORDER BY MIN(updated_at), task_pk LIMIT ?"));
        q.addBindValue(cap);
        if (!q.exec()) {
            setErr(err, QStringLiteral("account_quota_maintenance_task_lookup_failed:%1").arg(dbText(q)));
            return -1;
        }
        while (q.next())
            tasks.append(q.value(0).toLongLong());
    }
    int done = 0;
    for (qint64 taskPk : tasks) {
        if (!reconcileTask(taskPk, err))
            return done > 0 ? done : -1;
        ++done;
    }
    if (done >= cap)
        return done;
    QList<qint64> tenants;
    {
        const qint64 now = nowSeconds();
        QSqlQuery q(db_);
        q.prepare(staleTenantsStatement());
        for (const QVariant& v : {QVariant(now), QVariant(now), QVariant(now), QVariant(now), QVariant(cap - done)})
            q.addBindValue(v);
        if (!q.exec()) {
            setErr(err, QStringLiteral("account_quota_maintenance_tenant_lookup_failed:%1").arg(dbText(q)));
            return done > 0 ? done : -1;
        }
        while (q.next())
            tenants.append(q.value(0).toLongLong());
    }
    for (qint64 tenantId : tenants) {
        if (!reconcileTenant(tenantId, err))
            return done > 0 ? done : -1;
        ++done;
    }
    return done;
}

bool reconcileAccountQuotaForTask(QSqlDatabase db, qint64 taskPk, QString* err)
{
    static const VyrnConfig defaults;
    return VyrnAccountStorageService(defaults, db).reconcileTaskInTransaction(taskPk, err);
}
