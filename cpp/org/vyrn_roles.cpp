// Tenant roles and their permission keys: listing, creation, change, deletion and replacement of a role's keys.
// Built-in, platform and legacy roles are listed but never changed here; resolveRoleId only hands out tenant roles
// of the resolved tenant.
#include "org/vyrn_permission.h"

#include "core/vyrn_common.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_account_provenance.h"
#include "org/vyrn_approver_power.h"
#include "org/vyrn_org_sql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

const QStringList& permissionMembers()
{
    // Both member names are handed to jsonUniqueStrings, so a request may use either one for its
    // keys.
    static const QStringList members{QStringLiteral("permissions"), QStringLiteral("permissionKeys")};
    return members;
}

// The distinct permission keys a request names. More keys than the catalogue holds can never all be assignable,
// so such a list is refused before any per-key lookup: "too_many_permission_keys" (400),
// "permission_lookup_failed:%1" (500).
bool requestedPermissionKeys(QSqlDatabase db, const QJsonObject& body, QStringList* keys, QString* err, int* status)
{
    QSqlQuery q(db);
    if (!vyrn_org::run(q, QStringLiteral("SELECT COUNT(*) FROM permission"), {}) || !q.next())
        return refuse(err, status, QStringLiteral("permission_lookup_failed:%1").arg(q.lastError().text()),
                      500);
    const qint64 catalogueSize = q.value(0).toLongLong();
    // The catalogue size is held between 0 and 1048576 before the cast, so the limit always fits
    // an int. With 40 rows in permission, the limit passed is 40.
    if (!jsonUniqueStrings(body, permissionMembers(), int(qBound(qint64(0), catalogueSize, qint64(1) << 20)), keys))
        return refuse(err, status, QStringLiteral("too_many_permission_keys"), 400);
    return true;
}

// A JSON number holding a whole value in the int range; anything else (strings, fractions, null) is 0.
int statusValue(const QJsonValue& v)
{
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // The range test has to come before the cast, because converting a double outside the int
    // range is undefined in C++. So 2.0 gives 2, while 2.5 and 3000000000 give 0.
    if (!std::isfinite(d) || std::trunc(d) != d || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max()))
        return 0;
    return int(d);
}

QString roleKeyOf(const QJsonObject& body)
{
    // roleKey wins; key is read only when roleKey yields an empty string.
    const QString key = jsonStringValue(body, QStringLiteral("roleKey"), QString());
    return key.isEmpty() ? jsonStringValue(body, QStringLiteral("key"), QString()) : key;
}

QString likePattern(const QString& text)
{
    QString escaped = text;
    // The backslash has to be doubled first. Done last, it would also double the backslashes added
    // for % and _, and those would act as wildcards again. The text 50%_a becomes %50\%\_a% and
    // matches only those literal characters.
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("%"), QLatin1String("\\%"));
    escaped.replace(QLatin1String("_"), QLatin1String("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

// The reply of a stored change: the role object, or the lookup's error (the change itself stays stored).
QJsonObject replyRole(QSqlDatabase db, qint64 roleId, QString* err, int* status)
{
    QString roleErr;
    int roleStatus = 200;
    // Failure is judged by the local roleErr, so nothing depends on what the caller's err held
    // before.
    const QJsonObject role = roleJson(db, roleId, &roleErr, &roleStatus);
    if (!roleErr.isEmpty()) {
        refuse(err, status, roleErr, roleStatus);
        return QJsonObject();
    }
    return role;
}

// Runs inside a transaction that the caller opened and stops at the first failing key without
// rolling back; the caller has to do that, or the rows already inserted stay pending. An empty
// list succeeds and inserts nothing.
bool insertRolePermissions(QSqlDatabase db, qint64 roleId, const QStringList& keys, QString* err, int* status)
{
    for (const QString& key : keys) {
        QSqlQuery q(db);
        if (!vyrn_org::run(q, QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, ?)"),
                           {roleId, key}))
            return refuse(err, status,
                          QStringLiteral("role_permission_insert_failed:%1").arg(q.lastError().text()), 500);
    }
    return true;
}

// The last steps of a write that sets a role's permission keys inside the caller's open transaction: insert
// them, commit (failure reported as "<commitCode>:<text>") and answer the role as it now stands.
QJsonObject finishRolePermissionWrite(QSqlDatabase db, qint64 roleId, const QStringList& keys,
                                      const QString& commitCode, QString* err, int* status)
{
    // The rollback also undoes what the caller did earlier in the transaction: the new role row in
    // roleAdd, the deletion of the old keys in rolePermissionSet.
    if (!insertRolePermissions(db, roleId, keys, err, status)) {
        vyrn_org::rollback(db);
        return QJsonObject();
    }
    QString commitErr;
    if (!vyrn_org::commit(db, &commitErr)) {
        vyrn_org::rollback(db);
        refuse(err, status, QStringLiteral("%1:%2").arg(commitCode, commitErr), 500);
        return QJsonObject();
    }
    // The role is read back only after the commit, so the reply shows stored data.
    return replyRole(db, roleId, err, status);
}

}  // namespace

// Looks the keys up one by one, and the first one that fails decides the error. A key passes when
// its scope is "tenant" and its deployment mode is "any" or equals tenantMode: with tenantMode
// "single", a key marked "multi" is refused with 403. An empty list passes.
bool VyrnPermissionService::checkPermissionAssignable(QSqlDatabase db, const QStringList& keys,
                                                      const QString& tenantMode, QString* err, int* status)
{
    for (const QString& key : keys) {
        QSqlQuery q(db);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT assignable_scope, deployment_mode FROM permission "
                                          "WHERE permission_key=?"),
                           {key}))
            return refuse(err, status, QStringLiteral("permission_lookup_failed:%1").arg(q.lastError().text()),
                          500);
        // No row means the catalogue does not know the key, which is a bad request (400), unlike a
        // known key that may not be assigned (403).
        if (!q.next())
            return refuse(err, status, QStringLiteral("permission_not_found:%1").arg(key), 400);
        const QString scope = q.value(0).toString();
        const QString mode = q.value(1).toString();
        if (scope != QLatin1String("tenant") || (mode != QLatin1String("any") && mode != tenantMode))
            return refuse(err, status, QStringLiteral("permission_not_assignable:%1").arg(key), 403);
    }
    return true;
}

// Lists the built-in and platform roles together with the tenant's own, then adds the permission
// keys that this deployment lets a tenant role carry. manageFrame comes first because it admits
// the caller and supplies the corp and tenant used below.
QJsonObject VyrnPermissionService::roles(const AuthUser& caller, const QJsonObject& body, QString* err,
                                         int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!manageFrame(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();

    const QString keyword = jsonStringValue(body, QStringLiteral("keyword"), QString());
    const QJsonValue includeValue = body.value(QStringLiteral("includeDisabled"));
    // Only a JSON true counts; the text "true" or the number 1 leaves disabled roles out.
    const bool includeDisabled = includeValue.isBool() && includeValue.toBool();

    // The outer parentheses matter because further conditions are appended with AND. Without them
    // the status and keyword filters would bind to the tenant branch alone, and disabled built-in
    // roles would show up.
    QString sql = QStringLiteral("SELECT id FROM role WHERE (scope IN ('builtin','platform') OR "
                                 "(scope='tenant' AND tenant_id=?))");
    QVariantList values{tenantId};
    if (!includeDisabled)
        sql += QStringLiteral(" AND status=0");
    if (!keyword.isEmpty()) {
        sql += QStringLiteral(" AND ({ilike(role_key, ?, '\\')} OR {ilike(name, ?, '\\')})");
        const QString pattern = likePattern(keyword);
        // The pattern is added twice, once for role_key and once for name, after the tenant id
        // whose placeholder comes earlier in the SQL.
        values << pattern << pattern;
    }
    sql += QStringLiteral(" ORDER BY builtin DESC, role_key");

    // The ids are collected first and the query ends with this block, so roleJson does its own
    // work on the connection without an open cursor beside it.
    QList<qint64> ids;
    {
        QSqlQuery q(db);
        if (!vyrn_org::run(q, sql, values)) {
            refuse(err, status, QStringLiteral("role_query_failed:%1").arg(q.lastError().text()), 500);
            return QJsonObject();
        }
        while (q.next())
            ids.append(q.value(0).toLongLong());
    }

    QJsonArray items;
    for (qint64 id : std::as_const(ids)) {
        QString roleErr;
        int roleStatus = 200;
        const QJsonObject role = roleJson(db, id, &roleErr, &roleStatus);
        // One role that cannot be read fails the whole listing, so the caller never takes a
        // shortened list for the full one.
        if (!roleErr.isEmpty()) {
            refuse(err, status, roleErr, roleStatus);
            return QJsonObject();
        }
        items.append(role);
    }

    QSqlQuery keys(db);
    // These conditions mirror the test in checkPermissionAssignable. If one changes, the other has
    // to follow, or the list would offer keys that a later write refuses.
    if (!vyrn_org::run(keys,
                       QStringLiteral("SELECT permission_key FROM permission WHERE assignable_scope='tenant' AND "
                                      "(deployment_mode='any' OR deployment_mode=?) ORDER BY category, permission_key"),
                       {config.tenant.mode})) {
        refuse(err, status, QStringLiteral("permission_query_failed:%1").arg(keys.lastError().text()), 500);
        return QJsonObject();
    }
    // The same array is sent as items and as roles. The total is its length, since the listing is
    // not paged.
    return QJsonObject{{QStringLiteral("items"), items},
                       {QStringLiteral("roles"), items},
                       {QStringLiteral("total"), int(items.size())},
                       {QStringLiteral("corpId"), corpId},
                       {QStringLiteral("assignablePermissions"), stringColumnArray(keys)}};
}

// Creates a tenant role with its keys in one transaction: either the role and all its keys are
// stored, or nothing is. All checks on the request and the caller run before the transaction
// opens, so a refusal there needs no rollback.
QJsonObject VyrnPermissionService::roleAdd(const AuthUser& caller, const QJsonObject& body, QString* err,
                                           int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!manageFrame(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();

    const QString key = roleKeyOf(body);
    const QString name = jsonStringValue(body, QStringLiteral("name"), QString());
    if (key.isEmpty() || name.isEmpty()) {
        refuse(err, status, QStringLiteral("bad_role_request"), 400);
        return QJsonObject();
    }
    QStringList keys;
    if (!requestedPermissionKeys(db, body, &keys, err, status))
        return QJsonObject();
    // The checks stop at the first refusal: the keys must be assignable here, then held by the
    // caller, and then the caller must satisfy the approver check for the new role key.
    if (!checkPermissionAssignable(db, keys, config.tenant.mode, err, status) ||
        !requireHeldKeys(caller, keys, err, status) ||
        !requireApproverPowerForRoleKey(caller, key, tenantId, err, status))
        return QJsonObject();

    // A copy of a QSqlDatabase refers to the same connection, so the transaction begun through
    // conn covers the statements run through db.
    QSqlDatabase conn = db;
    QString txErr;
    if (!beginImmediateTransaction(conn, &txErr, QStringLiteral("role_add_tx_begin_failed"), 5)) {
        refuse(err, status, txErr, 500);
        return QJsonObject();
    }
    const qint64 now = vyrn_org::nowSeconds();
    qint64 roleId = 0;
    {
        QSqlQuery q(db);
        // Scope and builtin are fixed in the SQL and the corp and tenant come from manageFrame, so
        // the body cannot create a built-in role or one in another tenant. A missing status is
        // stored as 0, the value the listing treats as enabled.
        if (!vyrn_org::run(q,
                           QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status, "
                                          "created_at, updated_at) VALUES(?, ?, 'tenant', ?, ?, 0, ?, ?, ?) RETURNING id"),
                           {key, name, corpId, tenantId, statusValue(body.value(QStringLiteral("status"))), now,
                            now})) {
            // The error is copied before the rollback, and both the duplicate test and the message
            // use that copy.
            const QSqlError e = q.lastError();
            vyrn_org::rollback(db);
            // The database's unique constraint finds a taken key; no earlier SELECT is needed, and
            // two simultaneous requests cannot both pass.
            if (vyrn_org::isUniqueViolation(e))
                refuse(err, status, QStringLiteral("role_key_exists"), 409);
            else
                refuse(err, status, QStringLiteral("role_add_failed:%1").arg(e.text()), 500);
            return QJsonObject();
        }
        // The id comes from the RETURNING row, so it has to be read while q is still alive.
        roleId = vyrnInsertReturningId(q);
    }
    return finishRolePermissionWrite(db, roleId, keys, QStringLiteral("role_add_tx_commit_failed"), err, status);
}

// Changes only what the body names: key, name or status. The caller's rights are checked first;
// then the update and the approver records it calls for share one transaction. A change of name
// alone skips both approver steps.
QJsonObject VyrnPermissionService::roleMod(const AuthUser& caller, const QJsonObject& body, QString* err,
                                           int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    qint64 roleId = 0;
    if (!manageFrame(caller, body, &corpId, &tenantId, err, status) ||
        !resolveRoleId(db, body, tenantId, &roleId, err, status))
        return QJsonObject();

    const QString name = jsonStringValue(body, QStringLiteral("name"), QString());
    // Named by its key alone, the role keeps that key: the member that names it is the one written back.
    const QString key = roleKeyOf(body);
    // Presence is tested apart from the value because 0 is a real status; judging by the value
    // would make a request to enable a role look like one without a status.
    const bool hasStatus = body.contains(QStringLiteral("status"));
    if (name.isEmpty() && key.isEmpty() && !hasStatus) {
        refuse(err, status, QStringLiteral("bad_role_request"), 400);
        return QJsonObject();
    }
    // Enabling a role hands its keys to every holder at once, so only somebody holding them all may do it.
    if (hasStatus && statusValue(body.value(QStringLiteral("status"))) == 0 &&
        !requireHeldRoleKeys(caller, {roleId}, tenantId, err, status))
        return QJsonObject();
    // An approver role's key and status say who approves: changing either, into or out of approver power, is a
    // grant or a removal for every holder at once.
    if ((hasStatus || !key.isEmpty()) && (!requireApproverPowerForRoles(caller, {roleId}, tenantId, err, status) ||
                                          !requireApproverPowerForRoleKey(caller, key, tenantId, err, status)))
        return QJsonObject();

    // Assignments and values grow in step, as the placeholders are positional. With only a name
    // given, the statement becomes UPDATE role SET name=?, updated_at=? WHERE id=? with name, time
    // and role id as values.
    QStringList assignments;
    QVariantList values;
    if (!key.isEmpty()) {
        assignments << QStringLiteral("role_key=?");
        values << key;
    }
    if (!name.isEmpty()) {
        assignments << QStringLiteral("name=?");
        values << name;
    }
    if (hasStatus) {
        assignments << QStringLiteral("status=?");
        values << statusValue(body.value(QStringLiteral("status")));
    }
    assignments << QStringLiteral("updated_at=?");
    // The role id has to be the last value, since its placeholder stands in the WHERE clause after
    // all assignments.
    values << vyrn_org::nowSeconds() << roleId;

    QSqlDatabase conn = db;
    QString txErr;
    if (!beginImmediateTransaction(conn, &txErr, QStringLiteral("role_mod_tx_begin_failed"), 5)) {
        refuse(err, status, txErr, 500);
        return QJsonObject();
    }
    {
        QSqlQuery q(db);
        // Only the fixed column fragments collected above are put into the SQL text; the values
        // from the request are bound.
        if (!vyrn_org::run(q,
                           QStringLiteral("UPDATE role SET %1 WHERE id=?").arg(assignments.join(QStringLiteral(", "))),
                           values)) {
            const QSqlError e = q.lastError();
            vyrn_org::rollback(db);
            if (vyrn_org::isUniqueViolation(e))
                refuse(err, status, QStringLiteral("role_key_exists"), 409);
            else
                refuse(err, status, QStringLiteral("role_mod_failed:%1").arg(e.text()), 500);
            return QJsonObject();
        }
    }
    // A new key or the role switched on can make approvers of all its holders at once.
    if ((hasStatus || !key.isEmpty()) && !recordApproverPowerOfHolders(caller, corpId, tenantId, roleId, err, status)) {
        // The records belong to the same transaction as the update, so if they cannot be written
        // the role change is undone too.
        vyrn_org::rollback(db);
        return QJsonObject();
    }
    QString commitErr;
    if (!vyrn_org::commit(db, &commitErr)) {
        vyrn_org::rollback(db);
        refuse(err, status, QStringLiteral("role_mod_tx_commit_failed:%1").arg(commitErr), 500);
        return QJsonObject();
    }
    return replyRole(db, roleId, err, status);
}

// Records the approver grant for each current holder of the role. roleMod calls it after its
// UPDATE and before the commit, so the queries see the new key and status; called earlier, it
// would judge the role as it was.
bool VyrnPermissionService::recordApproverPowerOfHolders(const AuthUser& caller, const QString& corpId,
                                                         qint64 tenantId, qint64 roleId, QString* err,
                                                         int* status) const
{
    bool carries = false;
    if (!vyrn_approver_power::anyRoleCarries(db, tenantId, {roleId}, &carries, err, status))
        return false;
    QList<qint64> holders;
    {
        QSqlQuery q(db);
        // When the role carries no approver power, the query is neither run nor read and the
        // holder list stays empty. A role that is switched off gives no rows either, because of
        // r.status=0.
        if (carries && !vyrn_org::run(q,
                                      QStringLiteral("SELECT ur.user_id FROM user_role ur JOIN role r ON r.id=ur.role_id"
                                                     " WHERE ur.role_id=? AND r.status=0 ORDER BY ur.user_id"),
                                      {roleId}))
            return refuse(err, status,
                          QStringLiteral("role_holder_lookup_failed:%1").arg(q.lastError().text()), 500);
        while (carries && q.next())
            holders.append(q.value(0).toLongLong());
    }
    return vyrn_account_provenance::recordEach(db, caller, corpId, tenantId, holders,
                                               vyrn_account_provenance::kApproverPowerGranted,
                                               vyrn_org::nowSeconds(), err, status);
}

// Replaces the whole key set instead of adding to it: a role with keys a and b that is sent only c
// ends up with c alone. Deletion and insertion share one transaction, so a failed insert brings
// the old keys back.
QJsonObject VyrnPermissionService::rolePermissionSet(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                     int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    qint64 roleId = 0;
    if (!manageFrame(caller, body, &corpId, &tenantId, err, status) ||
        !resolveRoleId(db, body, tenantId, &roleId, err, status))
        return QJsonObject();
    QStringList keys;
    // The list is read and limited first, because the next two checks work on keys. All of them
    // finish before the old rows are touched.
    if (!requestedPermissionKeys(db, body, &keys, err, status) ||
        !checkPermissionAssignable(db, keys, config.tenant.mode, err, status) ||
        !requireHeldKeys(caller, keys, err, status))
        return QJsonObject();

    QSqlDatabase conn = db;
    QString txErr;
    if (!beginImmediateTransaction(conn, &txErr, QStringLiteral("role_permission_tx_begin_failed"), 5)) {
        refuse(err, status, txErr, 500);
        return QJsonObject();
    }
    {
        QSqlQuery q(db);
        if (!vyrn_org::run(q, QStringLiteral("DELETE FROM role_permission WHERE role_id=?"), {roleId})) {
            const QString text = q.lastError().text();
            vyrn_org::rollback(db);
            refuse(err, status, QStringLiteral("role_permission_delete_failed:%1").arg(text), 500);
            return QJsonObject();
        }
    }
    // With an empty list nothing is inserted after the deletion, and the role ends up without
    // keys.
    return finishRolePermissionWrite(db, roleId, keys, QStringLiteral("role_permission_tx_commit_failed"), err, status);
}

// Deletes a tenant role only while nobody holds it. The holder count, the key rows and the role
// itself are handled in one transaction, so a failure at any step leaves the role complete.
QJsonObject VyrnPermissionService::roleDel(const AuthUser& caller, const QJsonObject& body, QString* err,
                                           int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    qint64 roleId = 0;
    if (!manageFrame(caller, body, &corpId, &tenantId, err, status) ||
        !resolveRoleId(db, body, tenantId, &roleId, err, status))
        return QJsonObject();

    QSqlDatabase conn = db;
    QString txErr;
    if (!beginImmediateTransaction(conn, &txErr, QStringLiteral("role_delete_tx_begin_failed"), 5)) {
        refuse(err, status, txErr, 500);
        return QJsonObject();
    }
    {
        QSqlQuery q(db);
        // The count is taken inside the transaction, so the check and the deletions form one unit.
        // It covers all rows of user_role for this role, whatever the state of the accounts.
        if (!vyrn_org::run(q, QStringLiteral("SELECT COUNT(*) FROM user_role WHERE role_id=?"), {roleId}) ||
            !q.next()) {
            const QString text = q.lastError().text();
            vyrn_org::rollback(db);
            refuse(err, status, QStringLiteral("role_assignment_query_failed:%1").arg(text), 500);
            return QJsonObject();
        }
        // A held role is refused with 409, and its assignments are not removed along with it; they
        // have to be taken away first.
        if (q.value(0).toLongLong() > 0) {
            vyrn_org::rollback(db);
            refuse(err, status, QStringLiteral("role_in_use"), 409);
            return QJsonObject();
        }
    }
    // The key rows go before the role they point to, so no step leaves rows that name a missing
    // role. Both statements take the role id as their single value.
    for (const char* sql : {"DELETE FROM role_permission WHERE role_id=?", "DELETE FROM role WHERE id=?"}) {
        QSqlQuery q(db);
        if (!vyrn_org::run(q, QString::fromLatin1(sql), {roleId})) {
            const QString text = q.lastError().text();
            vyrn_org::rollback(db);
            refuse(err, status, QStringLiteral("role_delete_failed:%1").arg(text), 500);
            return QJsonObject();
        }
    }
    QString commitErr;
    if (!vyrn_org::commit(db, &commitErr)) {
        vyrn_org::rollback(db);
        refuse(err, status, QStringLiteral("role_delete_tx_commit_failed:%1").arg(commitErr), 500);
        return QJsonObject();
    }
    // The id is sent as text, which keeps all its digits; a JSON number read as a double is exact
    // only up to 9007199254740992.
    return QJsonObject{{QStringLiteral("deleted"), true}, {QStringLiteral("roleId"), QString::number(roleId)}};
}
