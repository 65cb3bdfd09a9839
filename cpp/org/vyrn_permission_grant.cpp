// The grant rule: whoever puts permission keys into a role, hands roles to a user or takes over a user's password
// must hold every key involved itself, and nobody changes its own roles. Without it a user manager could give
// itself any right of the tenant. Every route that grants goes through these checks; they only read `role`,
// `role_permission` and `user_role` (and, for approver power, what org/vyrn_approver_power.h reads), on the
// caller's connection and inside its transaction where it has one.
#include "org/vyrn_permission.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_approver_power.h"
#include "org/vyrn_org_sql.h"
#include "org/vyrn_tenant_scope.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The keys a tenant user holds: those of its enabled built-in roles and enabled roles of its own tenant, the same
// set hasPermission answers from.
const QString kHeldKeys = QStringLiteral(
    "SELECT DISTINCT rp.permission_key FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0 "
    "JOIN role_permission rp ON rp.role_id=r.id WHERE ur.user_id=? AND (r.scope='builtin' OR "
    "(r.scope='tenant' AND r.tenant_id=?)) ORDER BY rp.permission_key");

const QString kRoleKeys =
    QStringLiteral("SELECT permission_key FROM role_permission WHERE role_id=? ORDER BY permission_key");

bool readKeys(const QSqlDatabase& db, const QString& sql, const QVariantList& values, QStringList* keys,
              QString* err, int* status)
{
    VyrnStatement stmt(db, sql);
    QSqlQuery& q = stmt.query();
    const bool prepared = stmt.isPrepared();
    if (prepared) {
        for (const QVariant& v : values)
            q.addBindValue(v);
    }
    if (!prepared || !q.exec())
        return refuse(err, status, QStringLiteral("permission_check_failed:%1").arg(q.lastError().text()),
                      500);
    while (q.next())
        keys->append(q.value(0).toString());
    return true;
}

}  // namespace

bool VyrnPermissionService::holdsEveryPermission(const AuthUser& caller) const
{
    return isPlatformAdmin(caller) || isTenantAdmin(caller);
}

bool VyrnPermissionService::requireHeldKeys(const AuthUser& caller, const QStringList& keys, QString* err,
                                            int* status) const
{
    if (keys.isEmpty() || holdsEveryPermission(caller))
        return true;
    QStringList held;
    // Role assignments belong to enterprise users; an account of another plane holds no role keys.
    if (caller.plane == QLatin1String("tenant") &&
        !readKeys(db, kHeldKeys, {caller.userId, caller.tenantId}, &held, err, status))
        return false;
    const QSet<QString> heldSet(held.cbegin(), held.cend());
    for (const QString& key : keys) {
        if (!heldSet.contains(key))
            return refuse(err, status, QStringLiteral("permission_not_held:%1").arg(key), 403);
    }
    return true;
}

bool VyrnPermissionService::requireHeldRoleKeys(const AuthUser& caller, const QList<qint64>& roleIds, qint64 tenantId,
                                                QString* err, int* status) const
{
    if (roleIds.isEmpty() || holdsEveryPermission(caller))
        return true;
    QStringList keys;
    for (qint64 roleId : roleIds) {
        if (!readKeys(db, kRoleKeys, {roleId}, &keys, err, status))
            return false;
    }
    return requireHeldKeys(caller, keys, err, status) &&
           requireApproverPowerForRoles(caller, roleIds, tenantId, err, status);
}

bool VyrnPermissionService::requireHeldUserKeys(const AuthUser& caller, qint64 userId, qint64 tenantId, QString* err,
                                                int* status) const
{
    if (holdsEveryPermission(caller))
        return true;
    QStringList keys;
    if (!readKeys(db, kHeldKeys, {userId, tenantId}, &keys, err, status))
        return false;
    return requireHeldKeys(caller, keys, err, status) &&
           requireApproverPowerOver(caller, userId, tenantId, err, status);
}

bool VyrnPermissionService::requireApproverPower(const AuthUser& caller, QString* err, int* status) const
{
    if (holdsEveryPermission(caller))
        return true;
    bool holds = false;
    if (isTenantUser(caller) &&
        !vyrn_approver_power::userHolds(db, caller.tenantId, caller.userId, &holds, err, status))
        return false;
    return holds || refuse(err, status, QStringLiteral("approver_power_not_held"), 403);
}

bool VyrnPermissionService::requireApproverPowerOver(const AuthUser& caller, qint64 userId, qint64 tenantId,
                                                     QString* err, int* status) const
{
    if (holdsEveryPermission(caller))
        return true;
    bool holds = false;
    if (!vyrn_approver_power::userHolds(db, tenantId, userId, &holds, err, status))
        return false;
    return !holds || requireApproverPower(caller, err, status);
}

bool VyrnPermissionService::requireApproverPowerForRoles(const AuthUser& caller, const QList<qint64>& roleIds,
                                                         qint64 tenantId, QString* err, int* status) const
{
    if (roleIds.isEmpty() || holdsEveryPermission(caller))
        return true;
    bool carries = false;
    if (!vyrn_approver_power::anyRoleCarries(db, tenantId, roleIds, &carries, err, status))
        return false;
    return !carries || requireApproverPower(caller, err, status);
}

bool VyrnPermissionService::requireApproverPowerForRoleKey(const AuthUser& caller, const QString& roleKey,
                                                           qint64 tenantId, QString* err, int* status) const
{
    if (roleKey.isEmpty() || holdsEveryPermission(caller))
        return true;
    bool carries = false;
    if (!vyrn_approver_power::roleKeyCarries(db, tenantId, roleKey, &carries, err, status))
        return false;
    return !carries || requireApproverPower(caller, err, status);
}

bool VyrnPermissionService::requireNotOwnRoles(const AuthUser& caller, qint64 userId, qint64 tenantId, QString* err,
                                               int* status) const
{
    if (isTenantUser(caller) && caller.userId == userId && caller.tenantId == tenantId)
        return refuse(err, status, QStringLiteral("permission_not_held"), 403);
    return true;
}
