// The account storage routes: a user's own quota status, the tenant's quota list and the all-or-nothing update of
// user limits guarded by the revision each administrator last saw.
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_account_storage_internal.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_permission.h"
#include "org/vyrn_tenant_scope.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <optional>

using namespace account_storage_detail;

namespace {

// One account's quota figures; limit NULL = unlimited, revision NULL = 1 (no policy row yet).
struct QuotaFigures {
    qint64 userId = 0;
    QString username;
    qint64 used = 0;
    qint64 reserved = 0;
    // Decides whether limit counts. A limit of 0 with limited set is a real limit, so a single
    // used or reserved byte puts the account over it.
    bool limited = false;
    qint64 limit = 0;
    qint64 revision = 1;
};

QJsonObject statusObject(const QuotaFigures& f)
{
    // overLimit is strict: with a limit of 100, 60 used and 40 reserved is exactly full and false,
    // while 41 reserved makes it true. The sum saturates so that two huge figures cannot wrap to a
    // negative number and hide an overrun. The id goes out as text, a form jsonExactInt64 accepts
    // when a client sends it back in an update.
    return QJsonObject{
        {QStringLiteral("userId"), QString::number(f.userId)},
        {QStringLiteral("username"), f.username},
        {QStringLiteral("usedBytes"), f.used},
        {QStringLiteral("reservedBytes"), f.reserved},
        {QStringLiteral("limitBytes"), f.limited ? QJsonValue(f.limit) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("overLimit"), f.limited && f.limit < accountQuotaSaturatingAdd(f.used, f.reserved)},
        {QStringLiteral("revision"), f.revision}};
}

// Columns: id, username, used, reserved, limit (NULL = unlimited), revision.
QJsonObject statusObject(const QSqlQuery& q)
{
    // Values are taken by position, so the SELECT in search must keep this column order. A NULL
    // limit reads as 0, which is why the NULL test is passed separately as limited.
    return statusObject(QuotaFigures{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toLongLong(),
                                     q.value(3).toLongLong(), !q.value(4).isNull(), q.value(4).toLongLong(),
                                     q.value(5).isNull() ? 1 : q.value(5).toLongLong()});
}

// Filled in two steps: parsePolicyEntry sets the limit and the expected revision, then
// lookUpPolicyUser sets the id and name from the user's row.
struct PolicyUpdate {
    qint64 userId = 0;
    QString username;
    std::optional<qint64> limit;  // none: unlimited
    qint64 expectedRevision = 0;
};

// Keeps a limit of 0 apart from no limit: the first becomes the number 0, the second null.
QJsonValue limitJson(const std::optional<qint64>& limit)
{
    return limit ? QJsonValue(*limit) : QJsonValue(QJsonValue::Null);
}

}  // namespace

// Does not reconcile by itself, so a caller that needs current figures reconciles the tenant
// first, as readSelf and update do.
QJsonObject VyrnAccountStorageService::userQuotaStatus(qint64 tenantId, qint64 userId, QString* err)
{
    // Read for every row of a user list: a raw statement kept with the connection.
    VyrnPointRead q(db_,
                    "SELECT u.id, u.username, "
                    "(SELECT {capped_sum(h.logical_size)} FROM "
                    "account_content_holding h WHERE h.tenant_id=u.tenant_id AND h.user_id=u.id AND h.state='active'), "
                    "(SELECT {capped_sum(s.reserved_bytes)} FROM "
                    "account_storage_reservation s WHERE s.tenant_id=u.tenant_id AND s.user_id=u.id AND "
                    "s.state='active' AND s.expires_at>?), "
                    "p.limit_bytes, p.revision "
                    "FROM app_user u LEFT JOIN account_storage_policy p ON p.tenant_id=u.tenant_id AND p.user_id=u.id "
                    "WHERE u.id=? AND u.tenant_id=?");
    // Positions follow the question marks in the text, and the expiry in the reservation subquery
    // comes before the user and tenant ids. A reservation that expires exactly now is no longer
    // counted.
    q.bind(1, nowSeconds());
    q.bind(2, userId);
    q.bind(3, tenantId);
    // No row has two meanings: a statement that ran found no such user in this tenant, anything
    // else is a database failure and carries its text.
    if (!q.next()) {
        setErr(err, q.isPrepared() && !q.failed()
                        ? QStringLiteral("account_quota_target_invalid")
                        : QStringLiteral("account_quota_status_query_failed:%1").arg(sqliteErrorText(q.lastError())));
        return QJsonObject();
    }
    // The left join gives NULL both for a missing policy row and for a row without a limit, so
    // both read as unlimited.
    return statusObject(QuotaFigures{q.int64(0), q.text(1), q.int64(2), q.int64(3), !q.isNull(4), q.int64(4),
                                     q.isNull(5) ? 1 : q.int64(5)});
}

// The outputs are written only after the scope and the permission have both passed, and either
// pointer may be null.
bool VyrnAccountStorageService::resolveManageScope(const AuthUser& caller, const QJsonObject& body, qint64* tenantId,
                                                   QString* corpId, QString* err, int* status)
{
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config_, caller, body, &scope, err, status))
        return false;
    QString permissionErr;
    if (!VyrnPermissionService(config_, db_).hasPermission(caller, QStringLiteral("user:manage"), &permissionErr)) {
        // An empty error text means the permission is simply not held. A text from the check is
        // passed on instead, also with 403.
        refuseJson(err, status, permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
        return false;
    }
    if (tenantId)
        *tenantId = scope.tenantId;
    if (corpId)
        *corpId = scope.corpId;
    return true;
}

// Needs no "user:manage" permission, because the figures are read for the caller's own id and not
// for an id taken from the body.
QJsonObject VyrnAccountStorageService::readSelf(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config_, caller, body, &scope, err, status))
        return QJsonObject();
    QString stepErr;
    // Runs and commits in its own transaction before the read below, so overdue reservations and
    // unbacked holdings no longer count in the figures.
    if (!reconcileTenant(scope.tenantId, &stepErr))
        return refuseJson(err, status, stepErr, 500);
    const QJsonObject self = userQuotaStatus(scope.tenantId, caller.userId, &stepErr);
    // A successful status has its seven keys filled in, so an empty object can only mean failure.
    // A user not found in the tenant answers 500 here too.
    if (self.isEmpty())
        return refuseJson(err, status, stepErr, 500);
    return QJsonObject{{QStringLiteral("accountStorage"), self}};
}

QJsonObject VyrnAccountStorageService::search(const AuthUser& caller, const QJsonObject& body, QString* err,
                                              int* status)
{
    if (status)
        *status = 200;
    qint64 tenantId = 0;
    QString corpId;
    if (!resolveManageScope(caller, body, &tenantId, &corpId, err, status))
        return QJsonObject();
    QString stepErr;
    if (!reconcileTenant(tenantId, &stepErr))
        return refuseJson(err, status, stepErr, 500);
    // A missing or blank keyword becomes the empty string, which makes the first test in the WHERE
    // true and lists every user of the tenant.
    const QString keyword = jsonStringValue(body, QStringLiteral("keyword"), QString()).trimmed();

    // One grouped statement for every row: the per-user sums come from the two usage indexes in one pass each.
    VyrnStatement q(db_, QStringLiteral(
        "SELECT u.id, u.username, COALESCE(h.used,0), COALESCE(s.reserved,0), p.limit_bytes, p.revision "
        "FROM app_user u "
        "LEFT JOIN account_storage_policy p ON p.tenant_id=u.tenant_id AND p.user_id=u.id "
        "LEFT JOIN (SELECT user_id, {capped_sum(logical_size)} AS used FROM account_content_holding "
        " WHERE tenant_id=? AND state='active' GROUP BY user_id) h ON h.user_id=u.id "
        "LEFT JOIN (SELECT user_id, {capped_sum(reserved_bytes)} AS reserved FROM account_storage_reservation "
        " WHERE tenant_id=? AND state='active' AND expires_at>? GROUP BY user_id) s ON s.user_id=u.id "
        "WHERE u.tenant_id=? AND (?='' OR {ilike(u.username, '%'||?||'%')} OR "
        "{ilike(COALESCE(u.display_name,''), '%'||?||'%')}) "
        "ORDER BY u.username, u.id"));
    // Seven values in the order of the question marks: the tenant for holdings, the tenant and
    // current time for reservations, the tenant for users, then the keyword for the empty test,
    // the username and the display name. Moving a condition in the text means moving its value
    // here.
    for (const QVariant& v : {QVariant(tenantId), QVariant(tenantId), QVariant(nowSeconds()), QVariant(tenantId),
                              QVariant(keyword), QVariant(keyword), QVariant(keyword)})
        q->addBindValue(v);
    if (!q->exec())
        return refuseJson(err, status, QStringLiteral("account_quota_search_failed:%1").arg(dbText(q.query())), 500);
    QJsonArray rows;
    while (q->next())
        rows.append(statusObject(q.query()));
    // The statement has no LIMIT, so total is the full number of matches and not the size of a
    // page.
    return QJsonObject{{QStringLiteral("corpId"), corpId},
                       {QStringLiteral("rows"), rows},
                       {QStringLiteral("total"), rows.size()}};
}

namespace {

// Why an update is refused: the code and the HTTP status it answers with.
struct UpdateRefusal {
    QString code;
    int status = 0;
};

// Returns false so that a helper can record its refusal and leave in one statement. It does not
// touch the transaction; update rolls back when it sees the false.
bool refuseUpdate(UpdateRefusal* refusal, const QString& code, int status)
{
    *refusal = UpdateRefusal{code, status};
    return false;
}

// The fields of one entry, before its user is looked up. An entry names its user by `username`; one that carries
// only `userId` names the numeric id that the status rows hand out, never a user whose name happens to be that
// number. *namedId is -1 when the id is present but names no user, so that it cannot agree with the name.
bool parsePolicyEntry(const QJsonValue& element, PolicyUpdate* u, QString* name, bool* hasId, qint64* namedId)
{
    if (!element.isObject())
        return false;
    const QJsonObject entry = element.toObject();
    *name = jsonStringValue(entry, QStringLiteral("username"), QString());
    *hasId = entry.contains(QStringLiteral("userId"));
    if (*hasId) {
        bool ok = false;
        *namedId = jsonExactInt64(entry.value(QStringLiteral("userId")), &ok);
        // Text that is no integer, or an id below 1, ends the entry when there is no name to fall
        // back on. With a name, the lookup still runs and the -1 then fails the comparison in
        // readPolicyUpdates.
        if (!ok || *namedId < 1) {
            if (name->isEmpty())
                return false;
            *namedId = -1;
        }
    }
    if (name->isEmpty() && !*hasId)
        return false;
    // Both keys must be present. Without this test a forgotten limitBytes could not be told from
    // an intended null and might lift the user's limit.
    if (!entry.contains(QStringLiteral("limitBytes")) || !entry.contains(QStringLiteral("expectedRevision")))
        return false;
    const QJsonValue limit = entry.value(QStringLiteral("limitBytes"));
    // Null leaves the optional empty, which means unlimited. Zero is accepted as a limit, negative
    // values are not.
    if (!limit.isNull()) {
        bool ok = false;
        const qint64 value = jsonExactInt64(limit, &ok);
        if (!ok || value < 0)
            return false;
        u->limit = value;
    }
    bool revisionOk = false;
    u->expectedRevision = jsonExactInt64(entry.value(QStringLiteral("expectedRevision")), &revisionOk);
    return revisionOk && u->expectedRevision >= 1;
}

// The entry's user in the tenant, by name or else by id.
bool lookUpPolicyUser(const QSqlDatabase& db, qint64 tenantId, const QString& name, qint64 namedId, PolicyUpdate* u,
                      UpdateRefusal* refusal)
{
    // The name wins when an entry has both; the id is then only compared with the row found.
    VyrnStatement q(db, name.isEmpty()
                            ? QStringLiteral("SELECT id, username FROM app_user WHERE tenant_id=? AND id=? "
                                             "LIMIT 1")
                            : QStringLiteral("SELECT id, username FROM app_user WHERE tenant_id=? "
                                             "AND username=? ORDER BY id LIMIT 1"));
    q->addBindValue(tenantId);
    // Must use the same test as the choice of statement above, or a name would be bound where an
    // id is expected.
    q->addBindValue(name.isEmpty() ? QVariant(namedId) : QVariant(name));
    if (!q->exec())
        return refuseUpdate(refusal, QStringLiteral("account_quota_target_lookup_failed:%1").arg(dbText(q.query())),
                            500);
    if (!q->next())
        return refuseUpdate(refusal, QStringLiteral("account_quota_target_invalid"), 404);
    u->userId = q->value(0).toLongLong();
    // Taken from the row, so an entry that gave only an id still shows a name in the audit event.
    u->username = q->value(1).toString();
    return true;
}

// Every entry is checked before anything is written; the updates come back in the one write order of every
// request, by user id.
bool readPolicyUpdates(const QSqlDatabase& db, qint64 tenantId, const QJsonArray& entries,
                       QList<PolicyUpdate>* updates, UpdateRefusal* refusal)
{
    const QString invalid = QStringLiteral("account_quota_target_invalid");
    QSet<qint64> seen;
    for (const QJsonValue& element : entries) {
        PolicyUpdate u;
        QString name;
        bool hasId = false;
        qint64 namedId = 0;
        if (!parsePolicyEntry(element, &u, &name, &hasId, &namedId))
            return refuseUpdate(refusal, invalid, 400);
        if (!lookUpPolicyUser(db, tenantId, name, namedId, &u, refusal))
            return false;
        // If the name belongs to user 9 but the entry says userId 7, the request is refused
        // instead of guessing which one was meant.
        if (hasId && namedId != u.userId)
            return refuseUpdate(refusal, invalid, 400);
        // Compared by the id found, so one entry by name and another by id for the same user count
        // as duplicates. Otherwise the second would meet a revision the first had already raised.
        if (seen.contains(u.userId))
            return refuseUpdate(refusal, invalid, 400);
        seen.insert(u.userId);
        updates->append(u);
    }
    // Ids are unique by now, so the order is fully determined. The change list, its fingerprint
    // and the reply rows follow it, whatever order the client sent.
    std::sort(updates->begin(), updates->end(),
              [](const PolicyUpdate& a, const PolicyUpdate& b) { return a.userId < b.userId; });
    return true;
}

// One user's new limit, guarded by the revision the caller saw; the change goes to *changes.
bool applyPolicyUpdate(const QSqlDatabase& db, qint64 tenantId, qint64 callerUserId, qint64 now,
                       const PolicyUpdate& u, QJsonArray* changes, UpdateRefusal* refusal)
{
    qint64 beforeRevision = 0;
    std::optional<qint64> beforeLimit;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT limit_bytes, revision FROM account_storage_policy WHERE tenant_id=? AND user_id=?"));
        q->addBindValue(tenantId);
        q->addBindValue(u.userId);
        if (!q->exec())
            return refuseUpdate(refusal,
                                QStringLiteral("account_quota_policy_lookup_failed:%1").arg(dbText(q.query())), 500);
        // The policy row has to exist already; update reconciles the tenant first, which seeds
        // such rows.
        if (!q->next())
            return refuseUpdate(refusal, QStringLiteral("account_quota_target_invalid"), 404);
        if (!q->value(0).isNull())
            beforeLimit = q->value(0).toLongLong();
        beforeRevision = q->value(1).toLongLong();
    }
    // Recorded before the write, with the new revision worked out as the old one plus 1, the same
    // step the UPDATE takes. If the write is refused, update rolls back and returns before this
    // list reaches the audit event.
    changes->append(QJsonObject{{QStringLiteral("userId"), QString::number(u.userId)},
                                {QStringLiteral("username"), u.username},
                                {QStringLiteral("beforeRevision"), beforeRevision},
                                {QStringLiteral("afterRevision"), beforeRevision + 1},
                                {QStringLiteral("beforeLimitBytes"), limitJson(beforeLimit)},
                                {QStringLiteral("afterLimitBytes"), limitJson(u.limit)}});
    // The revision test is part of the WHERE, so check and write are one step. If two
    // administrators both saw revision 3, the first write makes it 4 and the second matches no
    // row.
    VyrnStatement q(db, QStringLiteral(
        "UPDATE account_storage_policy SET limit_bytes=?, revision=revision+1, updated_by=?, updated_at=? "
        "WHERE tenant_id=? AND user_id=? AND revision=?"));
    // An empty optional binds a typed NULL, which is stored as unlimited.
    q->addBindValue(u.limit ? QVariant(*u.limit) : QVariant(QMetaType::fromType<qint64>()));
    q->addBindValue(callerUserId);
    q->addBindValue(now);
    q->addBindValue(tenantId);
    q->addBindValue(u.userId);
    q->addBindValue(u.expectedRevision);
    if (!q->exec())
        return refuseUpdate(refusal, QStringLiteral("account_quota_policy_update_failed:%1").arg(dbText(q.query())),
                            500);
    if (q->numRowsAffected() != 1)
        return refuseUpdate(refusal, QStringLiteral("account_quota_policy_revision_stale"), 409);
    return true;
}

AuditEvent policyUpdatedEvent(const AuthUser& caller, const QString& corpId, qint64 tenantId, const QString& nodeId,
                              const QJsonArray& changes)
{
    AuditEvent event;
    event.eventType = QStringLiteral("account.storage.policy.updated");
    event.actionKey = QStringLiteral("account.storage.policy.update");
    event.severity = QStringLiteral("info");
    event.sensitivityLevel = QStringLiteral("normal");
    event.status = QStringLiteral("success");
    event.corpId = corpId;
    event.tenantId = tenantId;
    event.nodeId = nodeId;
    event.userId = caller.userId;
    event.username = caller.username;
    // Hashes the same array that goes into the details, so the fingerprint changes with any id,
    // name, revision or limit in it.
    event.targetFingerprint = sha256Hex(QJsonDocument(changes).toJson(QJsonDocument::Compact));
    event.details = QJsonObject{{QStringLiteral("atomic"), true},
                                {QStringLiteral("updatedCount"), changes.size()},
                                {QStringLiteral("changes"), changes}};
    return event;
}

}  // namespace

QJsonObject VyrnAccountStorageService::update(const AuthUser& caller, const QJsonObject& body, QString* err,
                                              int* status)
{
    if (status)
        *status = 200;
    qint64 tenantId = 0;
    QString corpId;
    if (!resolveManageScope(caller, body, &tenantId, &corpId, err, status))
        return QJsonObject();
    const QJsonValue updatesValue = body.value(QStringLiteral("updates"));
    // An empty list is refused too, since it would otherwise commit an audit event that reports no
    // change.
    if (!updatesValue.isArray() || updatesValue.toArray().isEmpty())
        return refuseJson(err, status, QStringLiteral("account_quota_target_invalid"), 400);
    QList<PolicyUpdate> updates;
    UpdateRefusal refusal;
    // Runs before the transaction opens, so a malformed entry or unknown user is refused with
    // nothing to roll back.
    if (!readPolicyUpdates(db_, tenantId, updatesValue.toArray(), &updates, &refusal))
        return refuseJson(err, status, refusal.code, refusal.status);

    QString stepErr;
    if (!beginImmediateTransaction(db_, &stepErr, QStringLiteral("account_quota_policy_update_begin_failed"), 5))
        return refuseJson(err, status, stepErr, 500);
    // Every failure from here up to and including the commit must leave through this, or the
    // connection would keep an open transaction.
    auto rollbackWith = [&](const QString& code, int codeStatus) {
        rollbackWork(db_);
        return refuseJson(err, status, code, codeStatus);
    };
    // The variant for the caller's transaction is needed, because reconcileTenant would open one
    // of its own inside this one.
    if (!reconcileTenantHoldings(tenantId, &stepErr))
        return rollbackWith(stepErr, 500);
    const qint64 now = nowSeconds();
    QJsonArray changes;
    for (const PolicyUpdate& u : std::as_const(updates)) {
        // The first refusal undoes the whole request: if the second of three entries is stale, the
        // limit already written for the first is rolled back as well.
        if (!applyPolicyUpdate(db_, tenantId, caller.userId, now, u, &changes, &refusal))
            return rollbackWith(refusal.code, refusal.status);
    }
    // In the same transaction: no limit changes without its event.
    if (!VyrnAuditService(config_, db_).writeEvent(policyUpdatedEvent(caller, corpId, tenantId, config_.nodeId,
                                                                      changes),
                                                   &stepErr))
        return rollbackWith(stepErr, 500);
    if (!commitWork(db_, &stepErr))
        return rollbackWith(QStringLiteral("account_quota_policy_update_commit_failed:%1").arg(stepErr), 500);
    // The limits are committed; a failing status read still answers 500 and a reload shows them.
    QJsonArray rows;
    for (const PolicyUpdate& u : std::as_const(updates)) {
        // Read after the commit, so each row carries the raised revision that the client must send
        // as expectedRevision next time.
        const QJsonObject row = userQuotaStatus(tenantId, u.userId, &stepErr);
        if (row.isEmpty())
            return refuseJson(err, status, stepErr, 500);
        rows.append(row);
    }
    return QJsonObject{{QStringLiteral("corpId"), corpId},
                       {QStringLiteral("rows"), rows},
                       {QStringLiteral("updated"), rows.size()}};
}
