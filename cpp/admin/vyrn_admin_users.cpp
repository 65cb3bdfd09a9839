// The writing side of user administration: create an account with its password, built-in roles and profile; change
// contact data, display name, password, status, profile and led departments; delete softly. Each runs in one
// write transaction on the request's connection, and every refusal inside it rolls all of it back.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "admin/vyrn_user_profile.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_password.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_account_provenance.h"
#include "org/vyrn_approver_power.h"
#include "org/vyrn_org_service.h"
#include "org/vyrn_permission.h"
#include "org/vyrn_tenant_scope.h"
#include "storage/vyrn_account_storage.h"

#include <QDateTime>
#include <QHash>
#include <QSqlError>
#include <QStringList>

#include <utility>

namespace {

// Holds the hook in a function-local static, so it exists from the first call and
// setUserUpdateReadGapForTests and userMod work on the same object. It starts empty, and an empty
// std::function tests false, which is how userMod knows to skip it.
std::function<void()>& userUpdateReadGap()
{
    static std::function<void()> hook;
    return hook;
}

qint64 nowSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

// One test of administrator standing for insertUser, resolveUserModScope and userDel, so creating,
// changing and deleting administrator accounts follow the same rule: either platform or tenant
// administration is enough.
bool isAdministrator(const VyrnConfig& config, const AuthUser& caller)
{
    return isPlatformAdmin(config, caller) || isTenantAdmin(caller);
}

// Accepts up to 64 characters from ASCII letters, digits, "-", "." and "_". "anna.k-2" passes,
// "anna k" stops at the space. An empty name runs through the loop untouched and passes, so
// callers must refuse emptiness first, as insertUser does.
bool validUsername(const QString& name)
{
    if (name.size() > 64)
        return false;
    for (const QChar c : name) {
        // Compared by code unit rather than QChar::isLetter, which would also let non-ASCII
        // letters through.
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                        u == '.' || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

// For steps that own their refusal inside an open transaction: the caller gets false and must not
// roll back again. Helpers that only write err and status are followed by rollBackKeeping instead.
bool rollBackAndRefuse(QSqlDatabase& db, QString* err, int* status, const QString& code, int httpStatus)
{
    db.rollback();
    return adminRefuse(err, status, code, httpStatus);
}

// Keeps a refusal written by a helper, with 500 when the helper left no status of its own.
QJsonObject rollBackKeeping(QSqlDatabase& db, int* status)
{
    db.rollback();
    // A helper may fail without touching the status, which would send a failure out as 200. A
    // status it did set, say 409, stays as it is, and so does the error code.
    if (status && *status == 200)
        *status = 500;
    return QJsonObject();
}

}  // namespace

// Passing an empty function removes the hook again. The hook runs in userMod between its first
// reads and the start of its transaction, so a test can change the account in that gap.
void setUserUpdateReadGapForTests(std::function<void()> hook)
{
    userUpdateReadGap() = std::move(hook);
}

// Checks the permission first, then opens the transaction and leaves the writes to insertUser.
// Neither insertUser nor tenantIdForCorp ends the transaction here, so each failure after the
// begin has to pass through a rollback in this method.
QJsonObject VyrnAdminService::userAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    if (!requireUserManageForCorp(caller, body, &corpId, err, status))
        return QJsonObject();
    QString beginErr;
    if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("user_insert_tx_begin_failed"), 5))
        return adminFail(err, status, beginErr, 500);
    // Resolved inside the transaction, so the tenant is read in the same unit of work as the rows
    // written under it. Ids start at 1; anything lower means the lookup failed.
    const qint64 tenantId = tenantIdForCorp(db_, corpId, err, status);
    if (tenantId < 1)
        return rollBackKeeping(db_, status);
    qint64 userId = 0;
    if (!insertUser(db_, caller, corpId, tenantId, body, &userId, err, status))
        return rollBackKeeping(db_, status);
    if (!db_.commit()) {
        // The error text is copied before the rollback, since the rollback is another operation on
        // the same connection and may replace lastError.
        const QString text = db_.lastError().text();
        db_.rollback();
        return adminFail(err, status, QStringLiteral("user_insert_tx_commit_failed:%1").arg(text), 500);
    }
    // Set before the row is read back, so that userRow can still report its own failure over it.
    // By then the account is committed, and a failed read does not undo it.
    if (status)
        *status = 200;
    return userRow(userId, err, status);
}

// Needs an open transaction and never ends it: on false, earlier inserts may already be pending
// and the caller must roll back. QSqlDatabase is a handle, so the copy taken by value still works
// on the caller's connection and transaction. The order matters: the account row supplies the id
// that the roles, provenance, profile and led departments refer to.
bool VyrnAdminService::insertUser(QSqlDatabase db, const AuthUser& caller, const QString& corpId, qint64 tenantId,
                                  const QJsonObject& body, qint64* newUserId, QString* err, int* status)
{
    const QString username = bodyRecordId(body);
    // The password is read from "passwd" with "password" as fallback, the display name from
    // "name", then "displayName", then the user name, and the mobile from "mobile", then "phone".
    const QString password =
        jsonStringValue(body, QStringLiteral("passwd"), jsonStringValue(body, QStringLiteral("password"), QString()));
    const QString displayName =
        jsonStringValue(body, QStringLiteral("name"), jsonStringValue(body, QStringLiteral("displayName"), username));
    const QString email = jsonStringValue(body, QStringLiteral("email"), QString());
    const QString mobile =
        jsonStringValue(body, QStringLiteral("mobile"), jsonStringValue(body, QStringLiteral("phone"), QString()));
    // Anything but the exact text "admin" becomes "user", so "Admin" or an unknown role creates an
    // ordinary account instead of being refused.
    const QString role = jsonStringValue(body, QStringLiteral("role"), QStringLiteral("user")) ==
                                 QLatin1String("admin")
                             ? QStringLiteral("admin")
                             : QStringLiteral("user");

    if (username.isEmpty() || password.isEmpty())
        return adminRefuse(err, status, QStringLiteral("bad_user_request"), 400);
    if (!validUsername(username))
        return adminRefuse(err, status, QStringLiteral("bad_username"), 400);
    // Without this, a user manager who is no administrator could create an account with more
    // standing than its own.
    if (role == QLatin1String("admin") && !isAdministrator(config_, caller))
        return adminRefuse(err, status, QStringLiteral("role_scope_forbidden"), 403);

    // Built on the transaction's connection, so the policy checks see the same state as the
    // inserts. Both checks come before the hashing, so a refused password or mobile costs no key
    // derivation.
    VyrnAuth auth(config_, db);
    if (!auth.checkPasswordComplexity(corpId, password, err, status))
        return false;
    if (!auth.accountPolicySmsEnabled(corpId, mobile, false, err, status))
        return false;
    QByteArray salt, hash;
    int iterations = 0;
    QString hashErr;
    if (!auth.hashPassword(password, &salt, &hash, &iterations, &hashErr))
        return adminRefuse(err, status, hashErr, 400);

    // One timestamp for the account row and its provenance record, so created_at, updated_at and
    // the record agree to the second.
    const qint64 now = nowSecs();
    qint64 userId = 0;
    {
        // Twelve placeholders for fifteen columns: the algorithm, the pepper version 1 and the
        // status 0 are literals in the SQL. The bindings are positional, so a new column needs its
        // placeholder and its bind at the same place; note that the hash is bound before the salt.
        // The surrounding block ends the statement before the role queries begin.
        VyrnStatement insert(db, QStringLiteral(
                                     "INSERT INTO app_user(corp_id, tenant_id, username, email, mobile, password_hash, "
                                     "salt, algo, iterations, pepper_version, role, display_name, created_at, "
                                     "updated_at, status) VALUES(?, ?, ?, ?, ?, ?, ?, 'pbkdf2_sha256', ?, 1, ?, ?, ?, "
                                     "?, 0) RETURNING id"));
        insert->addBindValue(corpId);
        insert->addBindValue(tenantId);
        insert->addBindValue(username);
        insert->addBindValue(adminNullableText(email));
        insert->addBindValue(adminNullableText(mobile));
        insert->addBindValue(hash);
        insert->addBindValue(salt);
        insert->addBindValue(iterations);
        insert->addBindValue(role);
        insert->addBindValue(adminNullableText(displayName));
        insert->addBindValue(now);
        insert->addBindValue(now);
        if (!insert.isPrepared() || !insert->exec()) {
            const QString text = insert->lastError().text();
            // The database's unique constraint decides whether the account exists, so no lookup
            // beforehand is needed and two simultaneous creations cannot both succeed. The
            // constraint is recognised by its message text: "UNIQUE" in it gives 409, any other
            // failure 500.
            if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
                return adminRefuse(err, status, QStringLiteral("user_exists"), 409);
            return adminRefuse(err, status, QStringLiteral("user_insert_failed:%1").arg(text), 500);
        }
        // The id comes from the RETURNING clause, so it has to be fetched from this statement
        // while it is still alive.
        userId = vyrnInsertReturningId(insert.query());
        if (userId <= 0)
            return adminRefuse(err, status, QStringLiteral("user_insert_failed:no id returned"), 500);
    }

    struct BuiltinRole {
        const char* key;
        const char* scope;
    };
    // Each account gets the "user" role; an administrator gets "system_admin" on top. With role
    // "admin" the loop therefore writes two user_role rows, otherwise one.
    QList<BuiltinRole> roles{{"user", "builtin"}};
    if (role == QLatin1String("admin"))
        roles.append(BuiltinRole{"system_admin", "platform"});
    for (const BuiltinRole& r : std::as_const(roles)) {
        qint64 roleId = 0;
        {
            // The key alone is not enough: the scope must match too, so a role of the same key in
            // another scope is not picked up. Only roles with status 0 count.
            VyrnStatement lookup(db, QStringLiteral("SELECT id FROM role WHERE role_key=? AND scope=? AND status=0 "
                                                    "LIMIT 1"));
            lookup->addBindValue(QLatin1String(r.key));
            lookup->addBindValue(QLatin1String(r.scope));
            if (!lookup.isPrepared() || !lookup->exec())
                return adminRefuse(err, status,
                                   QStringLiteral("user_builtin_role_lookup_failed:%1")
                                       .arg(lookup->lastError().text()),
                                   500);
            // A missing built-in role is a fault of the installation and not of the request, hence
            // 500. The account is not kept without it, as the caller rolls back.
            if (!lookup->next())
                return adminRefuse(err, status,
                                   QStringLiteral("user_builtin_role_not_found:%1").arg(QLatin1String(r.key)), 500);
            roleId = lookup->value(0).toLongLong();
        }
        VyrnStatement assign(db, QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"));
        assign->addBindValue(userId);
        assign->addBindValue(roleId);
        if (!assign.isPrepared() || !assign->exec())
            return adminRefuse(err, status,
                               QStringLiteral("user_builtin_role_assign_failed:%1").arg(assign->lastError().text()),
                               500);
    }

    // Written after the role rows and before the profile and departments, all in the same
    // transaction, so no account remains without its record of who created it.
    if (!vyrn_account_provenance::record(db, caller, corpId, tenantId, userId, vyrn_account_provenance::kCreated, now,
                                         err, status))
        return false;
    if (!upsertUserOrgProfile(db, tenantId, corpId, userId, body, true, err, status))
        return false;
    if (!applyResponsibleDepartments(db, caller, corpId, tenantId, userId, body, err, status))
        return false;
    // Handed out only once every step has succeeded; on a refusal the caller's value stays
    // untouched.
    if (newUserId)
        *newUserId = userId;
    return true;
}

// Writes up to three records, one for each flag that applies, and stops at the first failure. Uses
// db_ without opening a transaction, so it has to run inside the caller's for the records to
// vanish together with a refused change. A call with all flags false writes nothing and answers
// true.
bool VyrnAdminService::recordProvenance(const AuthUser& caller, const QString& corpId, qint64 tenantId, qint64 userId,
                                        bool passwordReset, bool mobileChanged, bool enabled, QString* err,
                                        int* status)
{
    namespace provenance = vyrn_account_provenance;
    const qint64 now = nowSecs();
    if (passwordReset &&
        !provenance::record(db_, caller, corpId, tenantId, userId, provenance::kPasswordReset, now, err, status))
        return false;
    // The sign-in codes of the second factor go to the mobile: a new one resets that factor.
    if (mobileChanged &&
        !provenance::record(db_, caller, corpId, tenantId, userId, provenance::kSecondFactorReset, now, err, status))
        return false;
    // Switching an approver on again gives its approver power back.
    if (!enabled)
        return true;
    // Switching on an account that holds no approver power leaves no record: the last line then
    // answers true without calling record.
    bool holds = false;
    if (!vyrn_approver_power::userHolds(db_, tenantId, userId, &holds, err, status))
        return false;
    return !holds || provenance::record(db_, caller, corpId, tenantId, userId, provenance::kApproverPowerGranted, now,
                                        err, status);
}

namespace {

// The account as the update read it before its transaction.
struct StoredUser {
    // Used for the later steps in place of the user name, so they stay on the row that was read.
    qint64 id = 0;
    // Read before the transaction and handed to changeCredential as the version the reset starts
    // from.
    int credentialVersion = 1;
    QString mobile;
    QString name;
    QString email;
    // 0 is active, 1 switched off, 9 deleted. recheckStoredStatus compares it again once the
    // transaction is open.
    int status = 0;
};

// What the body asks to change; a member counts as given when the key is there.
struct UserChange {
    // The given flags separate "leave it alone" from "clear it": a body without "email" keeps the
    // stored e-mail, while an empty "email" sets the column to NULL.
    bool nameGiven = false;
    bool emailGiven = false;
    bool mobileGiven = false;
    bool statusGiven = false;
    QString name;
    QString email;
    QString mobile;
    // Carries the same choice as newStatus, 1 for true and 0 for false, but means something only
    // together with statusGiven, as it is also false when the body names no status.
    bool disable = false;
    int newStatus = 0;
    QString password;
};

// The account the update names; a user name or id in the body must name the same one, as it never changes.
bool readUserModTarget(const QJsonObject& body, QString* target, QString* err, int* status)
{
    *target = bodyRecordId(body);
    if (target->isEmpty())
        return adminRefuse(err, status, QStringLiteral("bad_user_request"), 400);
    // With the target "anna", a "userId" of "bob" is refused with 409, while "anna" or an absent
    // key passes. Refusing beats ignoring it, since the caller would otherwise believe the account
    // had been renamed.
    for (const char* key : {"username", "userId"}) {
        const QString named = jsonStringValue(body, QLatin1String(key), QString());
        if (!named.isEmpty() && named != *target)
            return adminRefuse(err, status, QStringLiteral("immutable_username"), 409);
    }
    return true;
}

// Who is asking decides what may change: administrators anything, user managers anything but administrator
// accounts, and everybody their own name, e-mail and mobile. The tenant follows from the caller's standing.
bool resolveUserModScope(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                         const QJsonObject& body, const QString& corpId, const QString& target, qint64* tenantId,
                         bool* actingAsAdministrator, QString* err, int* status)
{
    const bool administrator = isAdministrator(config, caller);
    QString permissionErr;
    // Asked up front, though an administrator's answer does not depend on it, because the
    // own-account branch and the final refusal both need the result; permissionErr keeps the
    // reason for the latter.
    const bool manager =
        VyrnPermissionService(config, db).hasPermission(caller, QStringLiteral("user:manage"), &permissionErr);
    const bool ownAccount = isTenantUser(caller) && caller.username == target;
    if (administrator) {
        *actingAsAdministrator = true;
        return resolveTenantId(db, config, caller, corpId, tenantId, err, status);
    }
    // Stands before the manager branch on purpose: a user manager working on its own account falls
    // under the own-account limits and cannot set its own password, status or roles here.
    if (ownAccount) {
        // The mere presence of a key is refused, whatever its value, so even an empty "passwd"
        // gives 403.
        for (const char* key : {"passwd", "status", "enabled", "role", "roles"}) {
            if (body.contains(QLatin1String(key)))
                return adminRefuse(err, status, QStringLiteral("permission_denied"), 403);
        }
        if (hasOrgProfileFields(body))
            return adminRefuse(err, status, QStringLiteral("permission_denied"), 403);
        // Without the manage permission the tenant is taken from the signed-in caller and not
        // resolved from the requested corp, so the update stays within the caller's own tenant.
        if (!manager) {
            *tenantId = caller.tenantId;
            return true;
        }
        return resolveTenantId(db, config, caller, corpId, tenantId, err, status);
    }
    if (manager)
        return resolveTenantId(db, config, caller, corpId, tenantId, err, status);
    return adminRefuse(err, status, permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
}

// Only an administrator acting as one updates an administrator account.
bool readStoredUser(const QSqlDatabase& db, qint64 tenantId, const QString& target, bool actingAsAdministrator,
                    StoredUser* stored, QString* err, int* status)
{
    // COALESCE turns NULL into an empty text, so that a stored NULL and a given empty value
    // compare as equal in checkUserModGrants and do not count as a change. The columns are read by
    // position, with the role at index 4.
    VyrnStatement q(db, QStringLiteral("SELECT id, COALESCE(credential_version, 1), COALESCE(mobile, ''), "
                                       "status, role, COALESCE(display_name, ''), COALESCE(email, '') FROM "
                                       "app_user WHERE tenant_id=? AND username=? LIMIT 1"));
    q->addBindValue(tenantId);
    q->addBindValue(target);
    if (!q.isPrepared() || !q->exec())
        return adminRefuse(err, status, QStringLiteral("user_lookup_failed:%1").arg(q->lastError().text()), 500);
    if (!q->next())
        return adminRefuse(err, status, QStringLiteral("not_found"), 404);
    stored->id = q->value(0).toLongLong();
    stored->credentialVersion = q->value(1).toInt();
    stored->mobile = q->value(2).toString();
    stored->status = q->value(3).toInt();
    stored->name = q->value(5).toString();
    stored->email = q->value(6).toString();
    // The role is tested after the row is found, so an unknown name gives 404 and an administrator
    // account 403. This also covers administrators' accounts reached through the own-account
    // branch.
    if (!actingAsAdministrator && q->value(4).toString() == QLatin1String("admin"))
        return adminRefuse(err, status, QStringLiteral("role_scope_forbidden"), 403);
    return true;
}

UserChange readUserChange(const QJsonObject& body)
{
    UserChange c;
    c.nameGiven = body.contains(QLatin1String("name"));
    c.emailGiven = body.contains(QLatin1String("email"));
    c.mobileGiven = body.contains(QLatin1String("mobile")) || body.contains(QLatin1String("phone"));
    c.name = jsonStringValue(body, QStringLiteral("name"), QString());
    c.email = jsonStringValue(body, QStringLiteral("email"), QString());
    c.mobile =
        jsonStringValue(body, QStringLiteral("mobile"), jsonStringValue(body, QStringLiteral("phone"), QString()));
    c.statusGiven = body.contains(QLatin1String("status")) || body.contains(QLatin1String("enabled"));
    // "enabled" wins when both keys are present, and then "status" is not read. {"enabled": false}
    // gives newStatus 1; {"status": "disabled"} or {"status": "1"} gives the same, and other
    // status texts give 0.
    if (body.contains(QLatin1String("enabled"))) {
        const QJsonValue enabled = body.value(QLatin1String("enabled"));
        c.disable = enabled.isBool() && !enabled.toBool();
    } else {
        const QString text = jsonStringValue(body, QStringLiteral("status"), QStringLiteral("0"));
        c.disable = text == QLatin1String("1") || text == QLatin1String("disabled");
    }
    c.newStatus = c.disable ? 1 : 0;
    // An empty text means no password change: the later steps test this member for emptiness
    // instead of keeping a given flag.
    c.password = jsonStringValue(body, QStringLiteral("passwd"), QString());
    return c;
}

// Inside the transaction: the account still has the status the checks read; otherwise rolled back and refused.
bool recheckStoredStatus(QSqlDatabase& db, const StoredUser& stored, qint64 tenantId, QString* err, int* status)
{
    VyrnStatement q(db, QStringLiteral("SELECT status FROM app_user WHERE id=? AND tenant_id=? LIMIT 1"));
    q->addBindValue(stored.id);
    q->addBindValue(tenantId);
    if (!q.isPrepared() || !q->exec()) {
        // The text is copied and the read finished before the rollback, because q lives until the
        // function returns and would otherwise still be active while its transaction is being
        // ended.
        const QString text = q->lastError().text();
        q->finish();
        return rollBackAndRefuse(db, err, status, QStringLiteral("user_lookup_failed:%1").arg(text), 500);
    }
    if (!q->next()) {
        q->finish();
        return rollBackAndRefuse(db, err, status, QStringLiteral("not_found"), 404);
    }
    // If the checks saw status 0 and someone switched the account off before the transaction
    // began, the request answers 409 and the caller can read the account afresh. Otherwise this
    // update would be judged on a status that no longer holds.
    if (q->value(0).toInt() != stored.status) {
        q->finish();
        return rollBackAndRefuse(db, err, status, QStringLiteral("user_state_changed"), 409);
    }
    return true;
}

// The grants the change needs and the provenance it leaves. Whoever sets a password can sign in as that user, so
// only over a user holding nothing the caller lacks. Switching an approver off or on changes who approves, and its
// name is how requesters and the record know it. Its mobile is where its sign-in codes go and its e-mail where it
// is reached: whoever sets them can take the account over as surely as with its password.
bool checkUserModGrants(VyrnAdminService& admin, const VyrnPermissionService& grants, const AuthUser& caller,
                        const QString& corpId, qint64 tenantId, const StoredUser& stored, const UserChange& c,
                        QString* err, int* status)
{
    // Both grants are asked before anything is written, so they judge the account as it stood and
    // not as this change would leave it.
    if (!c.password.isEmpty() && !grants.requireHeldUserKeys(caller, stored.id, tenantId, err, status))
        return false;
    // Sending the stored value again is no change: with status 0 stored, a body that says 0 needs
    // no approver grant and leaves no record. The four flags compare with what readStoredUser
    // found.
    const bool statusChanges = c.statusGiven && c.newStatus != stored.status;
    const bool nameChanges = c.nameGiven && c.name != stored.name;
    const bool mobileChanges = c.mobileGiven && c.mobile != stored.mobile;
    const bool emailChanges = c.emailGiven && c.email != stored.email;
    if ((statusChanges || nameChanges || mobileChanges || emailChanges) &&
        !grants.requireApproverPowerOver(caller, stored.id, tenantId, err, status))
        return false;
    // The enabled flag is true only for a real switch from another status to 0, so repeating
    // "active" on an active account records nothing.
    return admin.recordProvenance(caller, corpId, tenantId, stored.id, !c.password.isEmpty(), mobileChanges,
                                  statusChanges && c.newStatus == 0, err, status);
}

// The account row's name, e-mail, mobile and status, each only when given; a taken e-mail or mobile conflicts.
bool updateUserRow(QSqlDatabase& db, qint64 userId, const UserChange& c, QString* err, int* status)
{
    // One fixed statement serves every combination of members: each pair binds a flag and a value,
    // and a 0 flag keeps the column. With only "mobile" given the flags are 0, 1, 0, 0. updated_at
    // moves in any case. The pairs must be bound in the order of the SQL.
    VyrnStatement update(db, QStringLiteral("UPDATE app_user SET email=CASE WHEN ? THEN ? ELSE email END, "
                                            "mobile=CASE WHEN ? THEN ? ELSE mobile END, "
                                            "display_name=CASE WHEN ? THEN ? ELSE display_name END, "
                                            "status=CASE WHEN ? THEN ? ELSE status END, updated_at=? WHERE id=?"));
    update->addBindValue(c.emailGiven ? 1 : 0);
    update->addBindValue(adminNullableText(c.email));
    update->addBindValue(c.mobileGiven ? 1 : 0);
    update->addBindValue(adminNullableText(c.mobile));
    update->addBindValue(c.nameGiven ? 1 : 0);
    update->addBindValue(adminNullableText(c.name));
    update->addBindValue(c.statusGiven ? 1 : 0);
    update->addBindValue(c.newStatus);
    update->addBindValue(nowSecs());
    update->addBindValue(userId);
    if (update.isPrepared() && update->exec())
        return true;
    // Both refusals end the transaction themselves, so userMod returns directly after a false from
    // here.
    const QString text = update->lastError().text();
    if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
        return rollBackAndRefuse(db, err, status, QStringLiteral("user_conflict"), 409);
    return rollBackAndRefuse(db, err, status, QStringLiteral("user_update_failed:%1").arg(text), 500);
}

}  // namespace

// Works in two stages. Outside the transaction it resolves the scope, reads the account and
// prepares the password; inside it rechecks the status, asks the grants and writes credential,
// leaderships, account row, profile and led departments. After the begin, a failing step is
// answered through rollBackKeeping unless the helper has already rolled back, as
// recheckStoredStatus and updateUserRow do.
QJsonObject VyrnAdminService::userMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    if (!resolveCorpId(caller, body, &corpId, err, status))
        return QJsonObject();
    QString target;
    qint64 tenantId = 0;
    bool actingAsAdministrator = false;
    StoredUser stored;
    // The short-circuit order carries data: the target is needed for the scope, and the scope's
    // tenant and administrator flag for reading the account. No transaction is open yet, so a
    // plain return is enough.
    if (!readUserModTarget(body, &target, err, status) ||
        !resolveUserModScope(config_, db_, caller, body, corpId, target, &tenantId, &actingAsAdministrator, err,
                             status) ||
        !readStoredUser(db_, tenantId, target, actingAsAdministrator, &stored, err, status))
        return QJsonObject();
    const UserChange change = readUserChange(body);

    VyrnAuth auth(config_, db_);
    VyrnPasswordMaterial material;
    // Prepared before the begin, so this work is not done while the write transaction is held and
    // other writers wait.
    if (!change.password.isEmpty() && !auth.preparePasswordMaterial(corpId, change.password, &material, err, status))
        return QJsonObject();

    if (userUpdateReadGap())
        userUpdateReadGap()();

    QString beginErr;
    if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("user_update_tx_begin_failed"), 5))
        return adminFail(err, status, beginErr, 500);
    if (!recheckStoredStatus(db_, stored, tenantId, err, status))
        return QJsonObject();

    // The policy is checked against the account as it will be, with stored values standing in for
    // members not given. Switching on an account with status 1 without sending a mobile therefore
    // tests the stored mobile as that of an active account.
    const int resultingStatus = change.statusGiven ? change.newStatus : stored.status;
    const QString resultingMobile = change.mobileGiven ? change.mobile : stored.mobile;
    if (!auth.accountPolicySmsEnabled(corpId, resultingMobile, resultingStatus != 0, err, status))
        return rollBackKeeping(db_, status);
    const VyrnPermissionService grants(config_, db_);
    if (!checkUserModGrants(*this, grants, caller, corpId, tenantId, stored, change, err, status))
        return rollBackKeeping(db_, status);

    VyrnCredentialChangeResult credential;
    if (!change.password.isEmpty() &&
        !auth.changeCredential(stored.id, tenantId, corpId, stored.credentialVersion, material, true, caller,
                               QStringLiteral("credential.password.admin_reset"), &credential, err, status, true))
        return rollBackKeeping(db_, status);

    // Only the step from active to switched off clears the led departments; the empty lists leave
    // the user leading none. An account already off is not processed again.
    if (change.statusGiven && stored.status == 0 && change.disable) {
        VyrnOrgService org(config_, db_);
        if (!org.setDepartmentLeaders(db_, corpId, tenantId, stored.id, {}, {}, false, caller.userId, caller.username,
                                      nullptr, err, status, QStringLiteral("账号已停用")))
            return rollBackKeeping(db_, status);
    }
    if (!updateUserRow(db_, stored.id, change, err, status))
        return QJsonObject();

    // Whether the title changed is known only after the profile has been written, so the grant is
    // asked afterwards. That is sound because a refusal rolls the written title back along with
    // the rest.
    bool titleChanged = false;
    if (!upsertUserOrgProfile(db_, tenantId, corpId, stored.id, body, false, err, status, &titleChanged))
        return rollBackKeeping(db_, status);
    // A leader's title decides which title levels it approves.
    if (titleChanged && !grants.requireApproverPowerOver(caller, stored.id, tenantId, err, status))
        return rollBackKeeping(db_, status);
    // Skipped when the request switches the account off: the leaderships were cleared above, and
    // departments named in the same body would bring them back.
    if (!(change.statusGiven && change.disable) &&
        !applyResponsibleDepartments(db_, caller, corpId, tenantId, stored.id, body, err, status))
        return rollBackKeeping(db_, status);

    if (!db_.commit()) {
        const QString text = db_.lastError().text();
        db_.rollback();
        return adminFail(err, status, QStringLiteral("user_update_tx_commit_failed:%1").arg(text), 500);
    }
    if (status)
        *status = 200;
    QJsonObject row = userRow(stored.id, err, status);
    // The extra members are added only to a row that was really read back, so a failed read stays
    // an empty object and is not mistaken for a result. The counts come from the credential
    // change.
    if (!change.password.isEmpty() && !row.isEmpty()) {
        row.insert(QStringLiteral("passwordReset"), true);
        row.insert(QStringLiteral("revokedSessionCount"), credential.revokedSessionCount);
        row.insert(QStringLiteral("invalidatedChallengeCount"), credential.invalidatedChallengeCount);
        row.insert(QStringLiteral("reauthenticationRequired"), true);
    }
    return row;
}

// Soft delete: the account row stays with status 9, its profile follows, its open sessions are
// revoked and its led departments cleared. The lookup runs before the transaction, the approver
// check and all these writes inside it.
QJsonObject VyrnAdminService::userDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    if (!requireUserManageForCorp(caller, body, &corpId, err, status))
        return QJsonObject();
    const QString target = bodyRecordId(body);
    if (target.isEmpty())
        return adminFail(err, status, QStringLiteral("bad_user_request"), 400);
    qint64 tenantId = 0;
    if (!resolveTenantId(db_, config_, caller, corpId, &tenantId, err, status))
        return QJsonObject();
    QString stepErr;
    // Runs before this method's own transaction, so what it does is not undone when the delete is
    // refused later.
    if (!VyrnAccountStorageService(config_, db_).reconcileTenant(tenantId, &stepErr))
        return adminFail(err, status, stepErr, 500);
    // All three conditions are needed: the same user name in another tenant is a different account
    // and may be deleted.
    if (isTenantUser(caller) && caller.username == target && caller.tenantId == tenantId)
        return adminFail(err, status, QStringLiteral("self_delete_forbidden"), 409);

    qint64 userId = 0;
    {
        // An account already at status 9 is not found, so deleting twice answers 404 the second
        // time.
        VyrnStatement q(db_, QStringLiteral("SELECT id, role FROM app_user WHERE tenant_id=? AND username=? AND "
                                            "status!=? LIMIT 1"));
        q->addBindValue(tenantId);
        q->addBindValue(target);
        q->addBindValue(9);
        if (!q.isPrepared() || !q->exec())
            return adminFail(err, status, QStringLiteral("user_lookup_failed:%1").arg(q->lastError().text()), 500);
        if (!q->next())
            return adminFail(err, status, QStringLiteral("not_found"), 404);
        if (!isAdministrator(config_, caller) && q->value(1).toString() == QLatin1String("admin"))
            return adminFail(err, status, QStringLiteral("role_scope_forbidden"), 403);
        userId = q->value(0).toLongLong();
    }

    QString beginErr;
    if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("user_delete_tx_begin_failed"), 5))
        return adminFail(err, status, beginErr, 500);
    // Deleting an approver takes its approver power away for good.
    if (!VyrnPermissionService(config_, db_).requireApproverPowerOver(caller, userId, tenantId, err, status))
        return rollBackKeeping(db_, status);
    VyrnOrgService org(config_, db_);
    if (!org.setDepartmentLeaders(db_, corpId, tenantId, userId, {}, {}, false, caller.userId, caller.username,
                                  nullptr, err, status, QStringLiteral("账号已删除")))
        return rollBackKeeping(db_, status);
    const qint64 now = nowSecs();
    {
        // Repeats the status test of the lookup, because another request may have deleted the
        // account between that read and the begin.
        VyrnStatement q(db_, QStringLiteral("UPDATE app_user SET status=?, updated_at=? WHERE tenant_id=? AND "
                                            "username=? AND status!=?"));
        q->addBindValue(9);
        q->addBindValue(now);
        q->addBindValue(tenantId);
        q->addBindValue(target);
        q->addBindValue(9);
        if (!q.isPrepared() || !q->exec()) {
            rollBackAndRefuse(db_, err, status, QStringLiteral("user_delete_failed:%1").arg(q->lastError().text()),
                              500);
            return QJsonObject();
        }
        // No row touched means exactly that case; the rollback then also restores the leaderships
        // cleared a moment ago.
        if (q->numRowsAffected() < 1) {
            rollBackAndRefuse(db_, err, status, QStringLiteral("not_found"), 404);
            return QJsonObject();
        }
    }
    {
        // The number of rows is not checked here: an account without a profile row is deleted all
        // the same.
        VyrnStatement q(db_, QStringLiteral("UPDATE user_org_profile SET status=9, updated_at=? WHERE tenant_id=? AND "
                                            "user_id=? AND status!=9"));
        q->addBindValue(now);
        q->addBindValue(tenantId);
        q->addBindValue(userId);
        if (!q.isPrepared() || !q->exec()) {
            rollBackAndRefuse(db_, err, status,
                              QStringLiteral("user_org_profile_delete_failed:%1").arg(q->lastError().text()), 500);
            return QJsonObject();
        }
    }
    {
        // Only sessions still open are stamped, so those revoked earlier keep their own time.
        // Being in the same transaction, the revocation takes effect together with the delete or
        // not at all.
        VyrnStatement q(db_, QStringLiteral("UPDATE auth_session SET revoked_at=? WHERE user_id=? AND "
                                            "revoked_at IS NULL"));
        q->addBindValue(now);
        q->addBindValue(userId);
        if (!q.isPrepared() || !q->exec()) {
            rollBackAndRefuse(db_, err, status,
                              QStringLiteral("user_session_revoke_failed:%1").arg(q->lastError().text()), 500);
            return QJsonObject();
        }
    }
    if (!db_.commit()) {
        const QString text = db_.lastError().text();
        db_.rollback();
        return adminFail(err, status, QStringLiteral("user_delete_tx_commit_failed:%1").arg(text), 500);
    }
    if (status)
        *status = 200;
    // Built from the request, with the user name as "id" and not the numeric key.
    return QJsonObject{{QStringLiteral("id"), target}, {QStringLiteral("status"), 9}, {QStringLiteral("deleted"), true}};
}
