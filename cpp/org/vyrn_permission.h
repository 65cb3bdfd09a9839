// Role-based access control: whether a caller holds a permission key, the caller's access lists and the
// current-user answer, the rule that nobody grants what it does not hold (vyrn_permission_grant.cpp), and the
// organisation-access operations on roles, user roles and source-IP whitelists.
// Reads `permission`, `role`, `role_permission`, `user_role`, `tenant_corp` and `app_user`; the role, user-role
// and whitelist operations write `role`, `role_permission`, `user_role` and `access_policy` (vyrn_roles.cpp,
// vyrn_user_roles.cpp, vyrn_ip_whitelist.cpp). Built on the stack per request; the access lists of a caller whose
// session read returned the tenant's access revision are kept process-wide at that revision (bounded).
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

QT_BEGIN_NAMESPACE
class QSqlQuery;
QT_END_NAMESPACE

struct AuthUser;

class VyrnPermissionService {
public:
    VyrnPermissionService(const VyrnConfig& config, QSqlDatabase db);  // the configuration outlives the service
    VyrnPermissionService(const VyrnConfig&&, QSqlDatabase) = delete;

    // True when the key is granted (*err untouched); otherwise *err gets "missing_permission_key",
    // "permission_denied" or "permission_check_failed:%1". Never grants on a failure.
    bool hasPermission(const AuthUser& caller, const QString& permissionKey, QString* err) const;
    // hasPermission for the caller of the request whose session read returned the tenant's access revision
    // (AuthUser::accessRevisionRead): the same answers and codes, from the caller's access lists kept at that
    // revision, or read (and kept) when there are none; any other caller goes to hasPermission.
    bool hasPermissionOfSession(const AuthUser& caller, const QString& permissionKey, QString* err) const;
    // True when the caller's access lists are kept at the revision its session read returned; reads nothing.
    bool accessListsKept(const AuthUser& caller) const;
    // A platform administrator of a multi-tenant node.
    bool isPlatformAdmin(const AuthUser& caller) const;
    // The node and supervision keys a single-tenant node hands to its tenant administrator.
    bool singleTenantAdminGrant(const AuthUser& caller, const QString& permissionKey) const;

    // {"permissions": [keys ascending], "roles": [role entries]}, read in one statement; status 200, or 500 with
    // "permission_query_failed:%1" (the read failed) or "session_role_not_found:%1" (no builtin role of the
    // account's role to list).
    QJsonObject sessionAccess(const AuthUser& caller, QString* err, int* status) const;
    // The current-user answer with the access lists; sessionAccess's code and status on failure.
    QJsonObject currentUserJson(const AuthUser& caller, QString* err, int* status) const;
    // The same answer in its reply envelope, {"data": ...}, as compact JSON text: the bytes Qt writes for it, built
    // without JSON objects. Empty with sessionAccess's code and status on failure.
    QByteArray currentUserReply(const AuthUser& caller, QString* err, int* status) const;
    // The `user:manage` guard of the organisation-access operations: every refusal is 403, a failed check too.
    bool requireUserManage(const AuthUser& caller, QString* err, int* status) const;
    // The permission catalogue ({items, permissions, total, deploymentMode}).
    QJsonObject permissions(const AuthUser& caller, QString* err, int* status) const;

    // Roles of the caller's tenant (vyrn_roles.cpp). Every reply object is empty on failure.
    QJsonObject roles(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;
    QJsonObject roleAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;
    QJsonObject roleMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;
    QJsonObject rolePermissionSet(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;
    QJsonObject roleDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;
    // True when every key may go into a tenant role: "permission_lookup_failed:%1" (500),
    // "permission_not_found:<key>" (400), "permission_not_assignable:<key>" (403); the first failing key decides.
    static bool checkPermissionAssignable(QSqlDatabase db, const QStringList& keys, const QString& tenantMode,
                                          QString* err, int* status);

    // The grant rule (vyrn_permission_grant.cpp): a caller grants only what it holds. A platform administrator and
    // a tenant administrator hold every permission; anybody else holds the keys of its enabled roles. Each check is
    // true when the caller holds every key involved, else "permission_not_held:<first key it lacks>" (403); a failed
    // read is "permission_check_failed:%1" (500).
    bool holdsEveryPermission(const AuthUser& caller) const;
    bool requireHeldKeys(const AuthUser& caller, const QStringList& keys, QString* err, int* status) const;
    // Every key of these roles, enabled or not: a disabled role can be enabled later. A role of the tenant that
    // carries approver power needs that power too.
    bool requireHeldRoleKeys(const AuthUser& caller, const QList<qint64>& roleIds, qint64 tenantId, QString* err,
                             int* status) const;
    // Every key the user holds in the tenant; whoever sets a user's password can act as that user.
    bool requireHeldUserKeys(const AuthUser& caller, qint64 userId, qint64 tenantId, QString* err, int* status) const;
    // Approver power (org/vyrn_approver_power.h) is part of the same rule: approval is the second pair of eyes, so
    // a user manager who could make, unmake or take over an approver could approve its own requests. Only a caller
    // who holds every permission (the tenant administrator: the tenant's account of role "admin"; a platform
    // administrator) or holds approver power itself grants, removes or takes it over; anybody else gets
    // "approver_power_not_held" (403). requireHeldRoleKeys and requireHeldUserKeys include these checks.
    bool requireApproverPower(const AuthUser& caller, QString* err, int* status) const;
    // Resetting the password of, disabling, enabling, renaming, re-titling or deleting this user.
    bool requireApproverPowerOver(const AuthUser& caller, qint64 userId, qint64 tenantId, QString* err,
                                  int* status) const;
    // Giving or taking away these roles, or creating, changing or deleting one of them.
    bool requireApproverPowerForRoles(const AuthUser& caller, const QList<qint64>& roleIds, qint64 tenantId,
                                      QString* err, int* status) const;
    // Creating a role of this key or renaming a role to it.
    bool requireApproverPowerForRoleKey(const AuthUser& caller, const QString& roleKey, qint64 tenantId,
                                        QString* err, int* status) const;
    // After a role's key or status changed, inside the caller's transaction: when the role now carries approver
    // power and is enabled, every holder is recorded as made an approver by the caller
    // (org/vyrn_account_provenance.h).
    bool recordApproverPowerOfHolders(const AuthUser& caller, const QString& corpId, qint64 tenantId, qint64 roleId,
                                      QString* err, int* status) const;
    // Nobody changes its own roles, administrators included: "permission_not_held" (403) for the caller itself.
    bool requireNotOwnRoles(const AuthUser& caller, qint64 userId, qint64 tenantId, QString* err, int* status) const;

    // Replaces the whole role set of one user (vyrn_user_roles.cpp).
    QJsonObject userRoleSet(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;

    // Sets or clears the source-IP whitelist of a selection of users in one transaction (vyrn_ip_whitelist.cpp).
    QJsonObject userIpWhitelistUpdate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                      int* status) const;

private:
    // hasPermission's answer, from the caller's access lists (kept at its session's revision, else read) when
    // fromLists, else from the database's rows for the key.
    bool decidePermission(const AuthUser& caller, const QString& permissionKey, bool fromLists, QString* err) const;
    // The part of it after the checks every caller passes: the key among the access lists' permission rows.
    bool permissionFromAccessLists(const AuthUser& caller, const QString& permissionKey, QString* err) const;
    // requireUserManage, then the corp id of the body (default the caller's) and the tenant it names.
    bool manageFrame(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId, QString* err,
                     int* status) const;

    const VyrnConfig& config;
    QSqlDatabase db;
};

// Column 0 of every remaining row of an executed query, as strings.
QJsonArray stringColumnArray(QSqlQuery& query);
// The role entries of one enterprise user, disabled roles included, ordered by role key; "user_role_query_failed:%1"
// with 500 and an empty array on failure.
QJsonArray userRolesJson(QSqlDatabase db, qint64 userId, QString* err, int* status);
// One role object with its permission keys; "role_query_failed:%1" (500), "role_not_found" (404),
// "role_permission_query_failed:%1" (500).
QJsonObject roleJson(QSqlDatabase db, qint64 roleId, QString* err, int* status);
// The tenant role a request names (roleId, else id; else roleKey, else key): "missing_role_id" (400),
// "role_lookup_failed:%1" (500), "role_not_found" (404), "role_scope_forbidden" (403).
bool resolveRoleId(QSqlDatabase db, const QJsonObject& body, qint64 tenantId, qint64* roleId, QString* err,
                   int* status);
// The tenant this caller may administer for a corp id: "missing_corp_id" (400), "tenant_lookup_failed:%1" (500),
// "tenant_not_found" (404), "permission_denied" (403), "missing_tenant_id" (403).
bool resolveTenantIdForCorp(QSqlDatabase db, const VyrnConfig& config, const AuthUser& caller, const QString& corpId,
                            qint64* tenantId, QString* err, int* status);
// Distinct trimmed non-empty strings gathered from the members in order (arrays, strings, numbers cut toward zero).
QStringList jsonUniqueStrings(const QJsonObject& body, const QStringList& members);
// The same gathered into *out, refused (false, *out untouched) as soon as more than maxCount distinct strings
// appear; a negative maxCount sets no bound. Linear in the number of items.
bool jsonUniqueStrings(const QJsonObject& body, const QStringList& members, int maxCount, QStringList* out);

// Test seams, process-wide: the access-list reads answered from kept rows since the start or the last reset, and
// the reset (which forgets every kept list).
qint64 accessListCacheHitsForTesting();
void resetAccessListCacheForTesting();
