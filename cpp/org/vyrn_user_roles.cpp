// The role set of one tenant user, replaced as a whole. The account role (`app_user.role`) is only read here, to
// keep administrators' roles out of reach of callers who are not administrators themselves.
#include "org/vyrn_permission.h"

#include "core/vyrn_common.h"
#include "org/vyrn_account_provenance.h"
#include "org/vyrn_approver_power.h"
#include "org/vyrn_org_sql.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// More role references than any request needs; each one is looked up on its own.
constexpr int kMaxUserRoleReferences = 1000;

// One role reference of the request resolved to a role id, or the refusal that ends the call.
bool resolveRoleReference(QSqlDatabase db, const QString& ref, qint64 tenantId, qint64* roleId, QString* err,
                          int* status)
{
    QSqlQuery q(db);
    qint64 id = 0;
    bool ok = false;
    // A reference that parses as an integer is looked up as an id only, with no second try as a
    // role key. This query does not filter by scope or tenant, so the assignable test below is
    // what keeps out another tenant's role.
    if (vyrn_org::parseInt64(ref, &id)) {
        ok = vyrn_org::run(q, QStringLiteral("SELECT id, role_key, scope, tenant_id, status FROM role WHERE id=?"),
                           {id});
    } else {
        // A tenant role that reuses a built-in key wins over the built-in one.
        ok = vyrn_org::run(q,
                           QStringLiteral("SELECT id, role_key, scope, tenant_id, status FROM role WHERE role_key=? "
                                          "AND (scope='builtin' OR (scope='tenant' AND tenant_id=?)) "
                                          "ORDER BY CASE scope WHEN 'tenant' THEN 0 ELSE 1 END LIMIT 1"),
                           {ref, tenantId});
    }
    if (!ok)
        return refuse(err, status, QStringLiteral("role_lookup_failed:%1").arg(q.lastError().text()), 500);
    if (!q.next())
        return refuse(err, status, QStringLiteral("role_not_found"), 404);
    const QString scope = q.value(2).toString();
    const bool tenantRole = scope == QLatin1String("tenant");
    // Assignable means status 0, a scope of builtin or of this very tenant, and a key other than
    // system_admin. The null test matters because a null tenant_id would otherwise read as 0. For
    // tenant 7, a tenant role with tenant_id 8 ends in 403.
    const bool assignable = q.value(4).toLongLong() == 0 && (tenantRole || scope == QLatin1String("builtin")) &&
                            (!tenantRole || (!q.value(3).isNull() && q.value(3).toLongLong() == tenantId)) &&
                            q.value(1).toString() != QLatin1String("system_admin");
    if (!assignable)
        return refuse(err, status, QStringLiteral("role_scope_forbidden"), 403);
    *roleId = q.value(0).toLongLong();
    return true;
}

}  // namespace

// Resolves the target user and every role reference before opening the transaction, so a bad
// request ends without a write lock. Inside it, the new set is compared with the stored one, the
// permission checks run on the differences, and the rows are replaced. A refusal fills err and
// status and returns an empty object. When no references are given, the user ends up with no
// roles.
QJsonObject VyrnPermissionService::userRoleSet(const AuthUser& caller, const QJsonObject& body, QString* err,
                                               int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!manageFrame(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    // Yields the empty object this method returns on refusal, where the refuse used in
    // resolveRoleReference yields false.
    auto refuse = [err, status](const QString& code, int st) { return refuseJson(err, status, code, st); };

    QString idText = jsonStringValue(body, QStringLiteral("userId"), QString());
    if (idText.isEmpty())
        idText = jsonStringValue(body, QStringLiteral("id"), QString());
    const QString username = jsonStringValue(body, QStringLiteral("username"), QString());
    if (idText.isEmpty() && username.isEmpty())
        return refuse(QStringLiteral("missing_user_id"), 400);

    QJsonObject user;
    qint64 userId = 0;
    QString targetRole;
    {
        QSqlQuery q(db);
        const QString columns = QStringLiteral("SELECT id, corp_id, username, role, status, display_name, email "
                                               "FROM app_user WHERE ");
        qint64 numericId = 0;
        bool ok = false;
        // A numeric id takes precedence over the username: userId "42" with username "ann" looks
        // up 42. A non-numeric id serves as the name only when username is empty. Both queries are
        // bound to the tenant, so a user of another tenant is answered as user_not_found.
        if (vyrn_org::parseInt64(idText, &numericId)) {
            ok = vyrn_org::run(q, columns + QStringLiteral("id=? AND tenant_id=?"), {numericId, tenantId});
        } else {
            ok = vyrn_org::run(q, columns + QStringLiteral("username=? AND tenant_id=?"),
                               {username.isEmpty() ? idText : username, tenantId});
        }
        if (!ok)
            return refuse(QStringLiteral("user_lookup_failed:%1").arg(q.lastError().text()), 500);
        if (!q.next())
            return refuse(QStringLiteral("user_not_found"), 404);
        userId = q.value(0).toLongLong();
        targetRole = q.value(3).toString();
        const QString id = QString::number(userId);
        const QString name = q.value(2).toString();
        user.insert(QStringLiteral("id"), id);
        user.insert(QStringLiteral("userId"), id);
        user.insert(QStringLiteral("corpId"), q.value(1).toString());
        user.insert(QStringLiteral("username"), name);
        user.insert(QStringLiteral("role"), targetRole);
        user.insert(QStringLiteral("status"), q.value(4).toInt());
        // Only a null display name falls back to the username; an empty one is returned as it is.
        user.insert(QStringLiteral("name"), q.value(5).isNull() ? name : q.value(5).toString());
        user.insert(QStringLiteral("email"), q.value(6).isNull() ? QString() : q.value(6).toString());
    }

    if (targetRole == QLatin1String("admin") && !isPlatformAdmin(caller) && caller.role != QLatin1String("admin"))
        return refuse(QStringLiteral("role_scope_forbidden"), 403);
    // Needs the resolved userId, so it has to follow the lookup: the request may have named the
    // user by username alone.
    if (!requireNotOwnRoles(caller, userId, tenantId, err, status))
        return QJsonObject();

    // Each reference costs a lookup: a list longer than any tenant's roles is refused before the first one.
    QStringList refs;
    if (!jsonUniqueStrings(body, {QStringLiteral("roles"), QStringLiteral("roleIds"), QStringLiteral("roleKeys")},
                           kMaxUserRoleReferences, &refs))
        return refuse(QStringLiteral("too_many_role_references"), 400);
    QList<qint64> roleIds;
    // The references are unique as texts, yet two may name one role, such as its key and its id.
    // The set drops the second one, so each role is inserted once, while roleIds keeps the
    // request's order.
    QSet<qint64> seenRoleIds;
    for (const QString& ref : refs) {
        qint64 roleId = 0;
        if (!resolveRoleReference(db, ref, tenantId, &roleId, err, status))
            return QJsonObject();
        if (!seenRoleIds.contains(roleId)) {
            seenRoleIds.insert(roleId);
            roleIds.append(roleId);
        }
    }

    // Copies of a QSqlDatabase refer to the same connection, so the transaction begun through conn
    // also covers the statements run through db.
    QSqlDatabase conn = db;
    QString txErr;
    if (!beginImmediateTransaction(conn, &txErr, QStringLiteral("user_role_tx_begin_failed"), 5))
        return refuse(txErr, 500);
    // Only the roles the user does not have yet are granted here; the ones it keeps were granted before. Read
    // under the write lock, so no change in between can turn a kept role into a fresh grant.
    {
        QSet<qint64> current;
        QSqlQuery q(db);
        if (!vyrn_org::run(q, QStringLiteral("SELECT role_id FROM user_role WHERE user_id=?"), {userId})) {
            const QString text = q.lastError().text();
            vyrn_org::rollback(db);
            return refuse(QStringLiteral("user_role_query_failed:%1").arg(text), 500);
        }
        while (q.next())
            current.insert(q.value(0).toLongLong());
        QList<qint64> added;
        // With roles {1, 2} stored and {2, 3} requested, added is {3} and removed is {1}. Role 2
        // is in neither list, so keeping it needs no permission.
        for (qint64 roleId : std::as_const(roleIds)) {
            if (!current.contains(roleId))
                added.append(roleId);
        }
        // Taking an approver role away is as much a change of who approves as handing one out.
        QList<qint64> removed;
        for (qint64 roleId : std::as_const(current)) {
            if (!seenRoleIds.contains(roleId))
                removed.append(roleId);
        }
        // Granting is checked against the role keys the caller holds, removal against the caller's
        // approver power. Both checks fill err and status themselves, but the open transaction
        // must still be ended here.
        if (!requireHeldRoleKeys(caller, added, tenantId, err, status) ||
            !requireApproverPowerForRoles(caller, removed, tenantId, err, status)) {
            vyrn_org::rollback(db);
            return QJsonObject();
        }
        bool grantsApproverPower = false;
        // Skipped when nothing is added. The provenance entry is made only if an added role
        // carries approver power, and it is made before the commit on the same connection, so a
        // later failure rolls it back together with the roles.
        if (!added.isEmpty() &&
            (!vyrn_approver_power::anyRoleCarries(db, tenantId, added, &grantsApproverPower, err, status) ||
             (grantsApproverPower &&
              !vyrn_account_provenance::record(db, caller, corpId, tenantId, userId,
                                               vyrn_account_provenance::kApproverPowerGranted,
                                               vyrn_org::nowSeconds(), err, status)))) {
            vyrn_org::rollback(db);
            return QJsonObject();
        }
    }
    {
        QSqlQuery q(db);
        // Kept roles are deleted too and come back with the inserts below. Every failure from here
        // on must therefore roll back, or the user would lose roles the request meant to keep.
        if (!vyrn_org::run(q, QStringLiteral("DELETE FROM user_role WHERE user_id=?"), {userId})) {
            const QString text = q.lastError().text();
            vyrn_org::rollback(db);
            return refuse(QStringLiteral("user_role_delete_failed:%1").arg(text), 500);
        }
    }
    for (qint64 roleId : std::as_const(roleIds)) {
        QSqlQuery q(db);
        if (!vyrn_org::run(q, QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"),
                           {userId, roleId})) {
            const QString text = q.lastError().text();
            vyrn_org::rollback(db);
            return refuse(QStringLiteral("user_role_insert_failed:%1").arg(text), 500);
        }
    }
    QString commitErr;
    if (!vyrn_org::commit(db, &commitErr)) {
        // A failed commit can leave the transaction open, which would get in the way of the next
        // one on this connection.
        vyrn_org::rollback(db);
        return refuse(QStringLiteral("user_role_tx_commit_failed:%1").arg(commitErr), 500);
    }

    QString rolesErr;
    int rolesStatus = 200;
    // Read back after the commit, so the answer shows what is stored. An error reported from here
    // does not mean that the role change was undone.
    const QJsonArray roles = userRolesJson(db, userId, &rolesErr, &rolesStatus);
    if (!rolesErr.isEmpty())
        return refuse(rolesErr, rolesStatus);
    user.insert(QStringLiteral("roles"), roles);
    return user;
}
