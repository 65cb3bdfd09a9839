/*
 * Answers what a caller may do and who it is: single permission checks, the key and role lists of
 * a session, the permission catalogue, and the lookups that role administration starts from. A
 * check goes through decidePermission, which either asks the tables directly or searches the
 * caller's access lists. Those lists come from one statement whose rows are shared, through a
 * process-wide cache keyed by access revision, between the session answers and the session checks.
 * The grant rule for administrators is therefore written out in decidePermission, accessLists and
 * permissionFromAccessLists, and a change to one has to be made in the others. Management calls
 * pass requireUserManage first and only then settle the corp, tenant or role they work on.
 */
#include "org/vyrn_permission.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_json_writer.h"
#include "db/vyrn_revision_cache.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_org_sql.h"
#include "org/vyrn_tenant_scope.h"

#include <QJsonArray>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <optional>

namespace {

// One role entry of the session answers, as read.
struct RoleEntry {
    // Ids travel as decimal text, because a JSON number is a double and holds integers exactly
    // only up to 2^53 - 1.
    QString id;
    QString key;
    QString name;
    QString scope;
    QString tenantId;  // empty for a role of no tenant
    bool builtin = false;
    int status = 0;
};

// One row of the access lists' statement (kAccessListsSql below), as read.
struct AccessListRow {
    qint64 part = 0;
    qint64 id = 0;
    QString key;
    QString name;   // a key's scope in part 0
    QString scope;  // a key's deployment mode in part 0
    // Unset stands for SQL NULL, so that a role of no tenant stays distinct from a tenant numbered
    // 0 until roleEntry turns it into empty text.
    std::optional<qint64> tenantId;
    qint64 builtin = 0;
    qint64 status = 0;
};
using AccessListRows = QList<AccessListRow>;

// Meant for rows of part 1 and 2 only: in a part 0 row the name and scope places hold other
// things. A row with tenant 7 gives "7", a row with no tenant gives "".
RoleEntry roleEntry(const AccessListRow& row)
{
    RoleEntry entry;
    entry.id = QString::number(row.id);
    entry.key = row.key;
    entry.name = row.name;
    entry.scope = row.scope;
    entry.tenantId = row.tenantId ? QString::number(*row.tenantId) : QString();
    entry.builtin = row.builtin != 0;
    entry.status = int(row.status);
    return entry;
}

// Reads by position, so the SELECT list in userRoleEntries and the offsets here have to change
// together. A NULL tenant must be tested before it is read as a number, otherwise it could not be
// told from an id.
RoleEntry roleEntry(const VyrnPointRead& q, int first = 0)
{
    // Columns from `first` on: id, role_key, name, scope, tenant_id, builtin, status.
    RoleEntry entry;
    entry.id = QString::number(q.int64(first));
    entry.key = q.text(first + 1);
    entry.name = q.text(first + 2);
    entry.scope = q.text(first + 3);
    entry.tenantId = q.isNull(first + 4) ? QString() : QString::number(q.int64(first + 4));
    entry.builtin = q.int64(first + 5) != 0;
    entry.status = int(q.int64(first + 6));
    return entry;
}

// The id and the key each go out under two names. A member added here is also needed in
// writeRoleEntry, or the object and text forms of the current-user answer drift apart.
QJsonObject roleEntryJson(const RoleEntry& role)
{
    QJsonObject entry;
    entry.insert(QStringLiteral("id"), role.id);
    entry.insert(QStringLiteral("roleId"), role.id);
    entry.insert(QStringLiteral("roleKey"), role.key);
    entry.insert(QStringLiteral("key"), role.key);
    entry.insert(QStringLiteral("name"), role.name);
    entry.insert(QStringLiteral("scope"), role.scope);
    entry.insert(QStringLiteral("tenantId"), role.tenantId);
    entry.insert(QStringLiteral("builtin"), role.builtin);
    entry.insert(QStringLiteral("status"), role.status);
    return entry;
}

// roleEntryJson's text; the keys in the order a JSON object keeps them.
void writeRoleEntry(VyrnJsonWriter& out, const RoleEntry& role)
{
    // QJsonObject keeps its keys sorted, so the members are written in alphabetical order, not in
    // the order roleEntryJson inserts them. A new one goes to its sorted place: "scope", then
    // "status", then "tenantId".
    out.beginObject();
    out.member(QLatin1StringView("builtin"), role.builtin);
    out.member(QLatin1StringView("id"), role.id);
    out.member(QLatin1StringView("key"), role.key);
    out.member(QLatin1StringView("name"), role.name);
    out.member(QLatin1StringView("roleId"), role.id);
    out.member(QLatin1StringView("roleKey"), role.key);
    out.member(QLatin1StringView("scope"), role.scope);
    out.member(QLatin1StringView("status"), role.status);
    out.member(QLatin1StringView("tenantId"), role.tenantId);
    out.endObject();
}

// The role entries of one enterprise user, ordered by role key; false with "user_role_query_failed:%1" and 500.
bool userRoleEntries(const QSqlDatabase& db, qint64 userId, QList<RoleEntry>* roles, QString* err, int* status)
{
    // The join has no test of r.status, so disabled roles are listed as well, with their status;
    // only the permission checks leave them out.
    VyrnPointRead q(db, "SELECT r.id, r.role_key, r.name, r.scope, r.tenant_id, r.builtin, r.status FROM user_role ur "
                        "JOIN role r ON r.id=ur.role_id WHERE ur.user_id=? ORDER BY r.role_key");
    // Parameters count from 1, while the columns read in roleEntry count from 0.
    q.bind(1, userId);
    while (q.next())
        roles->append(roleEntry(q));
    // The loop ends the same way after the last row and after a failure, so the failure is looked
    // for here. Entries already appended are dropped, which leaves the caller with the whole list
    // or an empty one.
    if (!q.isPrepared() || q.failed()) {
        roles->clear();
        setErr(err, status, QStringLiteral("user_role_query_failed:%1").arg(q.lastError().text()), 500);
        return false;
    }
    return true;
}

// The status test sits in the join, so a disabled role contributes no key. The held-key part of
// kAccessListsSql repeats this join, and both must keep the same conditions or the two ways of
// checking would disagree.
const char* const kActiveRoleJoin =
    "FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0 JOIN role_permission rp ON rp.role_id=r.id ";

}  // namespace

// QSqlDatabase is a handle to a shared connection, not a connection of its own: the service's
// statements run on the caller's connection and inside whatever transaction is open there.
VyrnPermissionService::VyrnPermissionService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

// All three conditions are needed. On a node in "single" mode nobody passes, not even an account
// of the platform plane with the role "admin"; such a caller goes through the ordinary
// administrator rules instead.
bool VyrnPermissionService::isPlatformAdmin(const AuthUser& caller) const
{
    return config.tenant.mode == QLatin1String("multi") && caller.plane == QLatin1String("platform") &&
           caller.role == QLatin1String("admin");
}

// Answers only whether the special grant applies. False is no refusal: the callers go on to the
// ordinary test of scope and deployment mode.
bool VyrnPermissionService::singleTenantAdminGrant(const AuthUser& caller, const QString& key) const
{
    if (config.tenant.mode != QLatin1String("single") || caller.plane != QLatin1String("tenant") ||
        caller.role != QLatin1String("admin"))
        return false;
    // The supervision role splits these keys in two groups, and a node grants one group or the
    // other. With the role "park" the administrator gets supervision:read and supervision:manage
    // from here but not node:manage; with a role that is neither "regulator" nor "park" it is the
    // reverse.
    const bool supervisingNode =
        config.supervision.role == QLatin1String("regulator") || config.supervision.role == QLatin1String("park");
    if (key == QLatin1String("node:manage"))
        return !supervisingNode;
    if (key == QLatin1String("supervision:manage") || key == QLatin1String("supervision:read"))
        return supervisingNode;
    return false;
}

bool VyrnPermissionService::hasPermission(const AuthUser& caller, const QString& key, QString* err) const
{
    // Passing false keeps the lists and their cache out of the decision: unless the caller is a
    // platform administrator, the tables are asked on every call.
    return decidePermission(caller, key, false, err);
}

bool VyrnPermissionService::hasPermissionOfSession(const AuthUser& caller, const QString& key, QString* err) const
{
    // The lists are used only when the session read brought an access revision and the cache is
    // switched on. Without either, reading whole lists for one key would gain nothing, so the
    // direct statements decide.
    return decidePermission(caller, key, caller.accessRevisionRead && accessCacheEnabled(), err);
}

// The order of the tests is part of the rule: a blank key is refused to everyone, and a platform
// administrator is then granted any other key without a look at the catalogue. A refusal writes
// its code to err; a grant leaves err as it was, so a caller that reads err afterwards has to
// start with an empty one.
bool VyrnPermissionService::decidePermission(const AuthUser& caller, const QString& key, bool fromLists,
                                             QString* err) const
{
    auto refuse = [err](const QString& code) {
        if (err)
            *err = code;
        return false;
    };
    if (key.trimmed().isEmpty())
        return refuse(QStringLiteral("missing_permission_key"));
    if (isPlatformAdmin(caller))
        return true;
    // From here both branches must reach the same answer for the same table state;
    // permissionFromAccessLists applies the rules below to rows already read.
    if (fromLists)
        return permissionFromAccessLists(caller, key, err);

    if (caller.role != QLatin1String("admin")) {
        // Role assignments belong to enterprise users. A platform account is numbered in another id space, so its
        // id names nobody in user_role and it holds no role keys.
        if (caller.plane != QLatin1String("tenant"))
            return refuse(QStringLiteral("permission_denied"));
        // Built once, on the first call. A role of scope "tenant" counts only in its own tenant: a
        // caller of tenant 8 that is assigned a role of tenant 7 gets nothing from it. One
        // matching row is enough, hence the limit.
        static const QString kHeldKey = QStringLiteral("SELECT 1 ") + QString::fromLatin1(kActiveRoleJoin) +
                                        QStringLiteral("WHERE ur.user_id=? AND rp.permission_key=? AND "
                                                       "(r.scope='builtin' OR (r.scope='tenant' AND r.tenant_id=?)) "
                                                       "LIMIT 1");
        VyrnStatement stmt(db, kHeldKey);
        QSqlQuery& q = stmt.query();
        const bool prepared = stmt.isPrepared();
        // The values are positional and follow the question marks in the text: user, key, tenant.
        // Swapping the user and tenant lines would still run, since both are integers, but would
        // check another user.
        if (prepared) {
            q.addBindValue(caller.userId);
            q.addBindValue(key);
            q.addBindValue(caller.tenantId);
        }
        if (!prepared || !q.exec())
            return refuse(QStringLiteral("permission_check_failed:%1").arg(q.lastError().text()));
        return q.next() ? true : refuse(QStringLiteral("permission_denied"));
    }

    // An account with the role "admin" is not looked up in its assigned roles. It holds what the
    // catalogue says this deployment grants, so only the key's own row is read.
    VyrnStatement stmt(db, QStringLiteral("SELECT assignable_scope, deployment_mode FROM permission WHERE permission_key=?"));
    QSqlQuery& q = stmt.query();
    const bool prepared = stmt.isPrepared();
    if (prepared)
        q.addBindValue(key);
    if (!prepared || !q.exec())
        return refuse(QStringLiteral("permission_check_failed:%1").arg(q.lastError().text()));
    // A key without a catalogue row is refused before the special grant is considered, so even
    // node:manage needs its row in the permission table.
    if (!q.next())
        return refuse(QStringLiteral("permission_denied"));
    // Has to come before the scope test: a key of scope "platform" that this grant covers would
    // otherwise be refused below.
    if (singleTenantAdminGrant(caller, key))
        return true;
    const QString scope = q.value(0).toString();
    const QString mode = q.value(1).toString();
    if (scope == QLatin1String("platform"))
        return refuse(QStringLiteral("permission_denied"));
    // Example: on a node in "multi" mode a key with deployment mode "multi" or "any" is granted,
    // and one with "single" falls through to the refusal.
    if (mode == QLatin1String("any") || mode == config.tenant.mode)
        return true;
    return refuse(QStringLiteral("permission_denied"));
}

// An empty array means either a user without roles or a failed read; only err and status tell the
// two apart. They are written on failure alone, so the caller sets them up beforehand.
QJsonArray userRolesJson(QSqlDatabase db, qint64 userId, QString* err, int* status)
{
    QList<RoleEntry> entries;
    QJsonArray roles;
    if (userRoleEntries(db, userId, &entries, err, status)) {
        for (const RoleEntry& entry : std::as_const(entries))
            roles.append(roleEntryJson(entry));
    }
    return roles;
}

namespace
{

// The caller's access lists in one statement, a round trip of its own on PostgreSQL: the permission keys (part 0:
// the whole catalogue with each key's scope and deployment mode when ?1 is 1, the keys of the user's enabled roles
// of its tenant or the builtin scope when ?2 is 1), the user's role entries (part 1, when ?5 is 1; disabled roles
// included) and the builtin role of the account's role (part 2, ?6), which the answer lists when the user holds no
// role of that key. Columns: the part, then a role entry's as roleEntry reads them (id, key, name, scope, tenant id,
// builtin, status); a key's row has its scope and deployment mode in the name's and scope's places. One statement
// reads one state of the tables on both engines. Ordered by part, then by key, as the separate reads were.
const char kAccessListsSql[] =
    "SELECT 0, 0, p.permission_key, p.assignable_scope, p.deployment_mode, CAST(NULL AS BIGINT), 0, 0 "
    "FROM permission p "
    "WHERE ?1=1 "
    "UNION ALL "
    "SELECT DISTINCT 0, 0, rp.permission_key, '', '', CAST(NULL AS BIGINT), 0, 0 FROM user_role ur "
    "JOIN role r ON r.id=ur.role_id AND r.status=0 JOIN role_permission rp ON rp.role_id=r.id "
    "WHERE ?2=1 AND ur.user_id=?3 AND (r.scope='builtin' OR (r.scope='tenant' AND r.tenant_id=?4)) "
    "UNION ALL "
    "SELECT 1, r.id, r.role_key, r.name, r.scope, r.tenant_id, r.builtin, r.status FROM user_role ur "
    "JOIN role r ON r.id=ur.role_id WHERE ?5=1 AND ur.user_id=?3 "
    "UNION ALL "
    "SELECT 2, b.id, b.role_key, b.name, b.scope, b.tenant_id, b.builtin, b.status FROM (SELECT id, role_key, name, "
    "scope, tenant_id, builtin, status FROM role WHERE role_key=?6 AND status=0 AND scope IN ('builtin','platform') "
    "LIMIT 1) b "
    "ORDER BY 1, 3";

// Access lists kept per caller at the tenant's access revision (db/vyrn_access_revision.h): the rows as the
// statement returned them, so that everything computed from them (the configuration's grants) is computed anew.
constexpr qsizetype kAccessListCacheCapacity = 65536;

// One cache for the whole process, made on first use and shared by every service object, whatever
// database or configuration that object has. This is why the entry key has to name the database
// too.
VyrnRevisionCache<AccessListRows>& accessListCache()
{
    static VyrnRevisionCache<AccessListRows> cache(kAccessListCacheCapacity);
    return cache;
}

// The statement's binds for one caller.
struct AccessListQuery {
    // accessListQuery never sets this together with heldKeys, so the keys of part 0 come from one
    // of the statement's two key selects and not from both.
    bool catalogue = false;
    bool heldKeys = false;
    bool enterpriseUser = false;
    // The key of the role each account has by its account role alone, bound as ?6.
    QString builtinKey;
};

// Everything that changes the statement's answer has to be part of this key, or one caller could
// be given another's rows. For user 12 of tenant 7 with a plain account the parts after the
// database are 7, 12, "-he" and "user". An account that becomes an administrator gets other flags
// and so another entry.
QString accessListCacheKey(const VyrnConfig& config, const AuthUser& caller, const AccessListQuery& query)
{
    // The separator keeps tenant 1 with user 23 apart from tenant 12 with user 3. All values go
    // into a single arg call because it replaces the markers in one pass; with chained calls a
    // "%2" inside the database key would be taken for a marker.
    return QStringLiteral("%1\x1f%2\x1f%3\x1f%4%5%6\x1f%7")
        .arg(vyrnRevisionCacheDatabaseKey(config), QString::number(caller.tenantId), QString::number(caller.userId),
             QLatin1String(query.catalogue ? "c" : "-"), QLatin1String(query.heldKeys ? "h" : "-"),
             QLatin1String(query.enterpriseUser ? "e" : "-"), query.builtinKey);
}

bool readAccessListRows(const QSqlDatabase& db, const AuthUser& caller, const AccessListQuery& query,
                        AccessListRows* rows, QString* failure)
{
    // The parameters are numbered in the statement, so ?3, the user id, is bound once although two
    // of the selects use it.
    VyrnPointRead q(db, kAccessListsSql);
    q.bind(1, query.catalogue ? 1 : 0);
    q.bind(2, query.heldKeys ? 1 : 0);
    q.bind(3, caller.userId);
    q.bind(4, caller.tenantId);
    q.bind(5, query.enterpriseUser ? 1 : 0);
    q.bind(6, query.builtinKey);
    while (q.next()) {
        AccessListRow row;
        row.part = q.int64(0);
        row.id = q.int64(1);
        row.key = q.text(2);
        row.name = q.text(3);
        row.scope = q.text(4);
        // A NULL tenant leaves the optional unset; reading it as a number would lose the
        // difference.
        if (!q.isNull(5))
            row.tenantId = q.int64(5);
        row.builtin = q.int64(6);
        row.status = q.int64(7);
        rows->append(std::move(row));
    }
    // Same rule as in userRoleEntries: a read that breaks off midway hands out no rows, since a
    // shortened list would look like missing permissions.
    if (!q.isPrepared() || q.failed()) {
        rows->clear();
        *failure = q.lastError().text();
        return false;
    }
    return true;
}

// The rows of the caller's access lists: kept ones when the caller's session read found the revision they were
// read at, else read now (and kept when the tenant's revision can be read first: what is kept at a revision is then
// never older than the state it names).
bool accessListRows(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                    const AccessListQuery& query, AccessListRows* rows, QString* failure)
{
    // Captures by reference, so it is good only while this call runs. It serves both the plain
    // read and the cached one, which keeps the two from asking different statements.
    const auto read = [&] { return readAccessListRows(db, caller, query, rows, failure); };
    // Revisions belong to tenants, so a caller without a tenant has none to compare with and its
    // lists are read afresh each time.
    if (!caller.accessRevisionRead || caller.tenantId < 1 || !accessCacheEnabled())
        return read();
    // The revision handed over is the one the session read found, together with the tenant and the
    // schema value. A kept entry is thus matched against the state this session saw.
    return accessListCache().findOrRead(accessListCacheKey(config, caller, query),
                                        VyrnAccessRevision{caller.tenantId, caller.accessRevision, caller.accessSchema},
                                        db, rows, read);
}

// Three typical results: a tenant user asks for held keys, its roles and "user"; a tenant
// administrator for the catalogue, its roles and "system_admin"; a platform administrator for the
// catalogue and "system_admin" without assigned roles. A platform account that is no administrator
// gets only the builtin role "user" and no keys.
AccessListQuery accessListQuery(const VyrnPermissionService& service, const AuthUser& caller)
{
    AccessListQuery query;
    const bool admin = caller.role == QLatin1String("admin");
    // Same id-space rule as in hasPermission: no enterprise role keys for an account of another plane. A platform
    // account's id lives in another id space than `user_role.user_id`, so its role list is only the builtin one.
    query.enterpriseUser = caller.plane == QLatin1String("tenant");
    query.catalogue = admin || service.isPlatformAdmin(caller);
    // An administrator's assigned roles are still listed, but their keys are not read, because the
    // catalogue decides for it.
    query.heldKeys = !query.catalogue && query.enterpriseUser;
    query.builtinKey = admin ? QStringLiteral("system_admin") : QStringLiteral("user");
    return query;
}

// The caller's permission keys and role entries as the session answers list them; false with the code and status
// of sessionAccess on failure.
bool accessLists(const VyrnPermissionService& service, const QSqlDatabase& db, const VyrnConfig& config,
                 const AuthUser& caller, QStringList* permissionsOut, QList<RoleEntry>* rolesOut, QString* err,
                 int* status)
{
    // Both outputs are reset first, so after success they read as "no error" and 200 whatever the
    // caller left in them.
    if (err)
        err->clear();
    if (status)
        *status = 200;
    const AccessListQuery query = accessListQuery(service, caller);
    // A tenant administrator holds the catalogue's keys this deployment grants; a platform administrator all.
    const bool filterCatalogue = caller.role == QLatin1String("admin") && !service.isPlatformAdmin(caller);

    AccessListRows rows;
    QString failure;
    if (!accessListRows(config, db, caller, query, &rows, &failure)) {
        setErr(err, status, QStringLiteral("permission_query_failed:%1").arg(failure), 500);
        return false;
    }
    QStringList& permissions = *permissionsOut;
    QList<RoleEntry>& roles = *rolesOut;
    bool builtinHeld = false;
    std::optional<RoleEntry> builtin;
    for (const AccessListRow& row : std::as_const(rows)) {
        if (row.part == 0) {
            if (filterCatalogue) {
                // The same rule as in decidePermission, applied row by row, with the key's scope
                // standing in name and its deployment mode in scope. A "platform" key is listed
                // only through the special grant. In "single" mode a "tenant" key with mode "any"
                // or "single" is listed and one with mode "multi" is left out.
                const bool granted = service.singleTenantAdminGrant(caller, row.key) ||
                                     (row.name != QLatin1String("platform") &&
                                      (row.scope == QLatin1String("any") || row.scope == config.tenant.mode));
                if (!granted)
                    continue;
            }
            permissions.append(row.key);
        } else if (row.part == 1) {
            roles.append(roleEntry(row));
            // Part 1 is ordered before part 2, but the builtin role is still only put aside when
            // it arrives and added after the loop, once all held roles are known.
            builtinHeld = builtinHeld || roles.constLast().key == query.builtinKey;
        } else {
            builtin = roleEntry(row);
        }
    }
    // Keeps the builtin role from appearing twice. A user assigned only "auditor" gets "auditor"
    // and "user"; one already assigned "user" gets it once. When added here it stands last,
    // outside the order by key.
    if (!builtinHeld) {
        if (!builtin) {
            // The missing builtin row matters only when the user does not hold that role itself.
            // The lists gathered so far are emptied, so that no caller sends half an answer along
            // with the 500.
            permissions.clear();
            roles.clear();
            setErr(err, status, QStringLiteral("session_role_not_found:%1").arg(query.builtinKey), 500);
            return false;
        }
        roles.append(*builtin);
    }
    return true;
}

}  // namespace

// Tells whether the caller's lists are in the cache at the revision its session found. The guard
// and the entry key are those of accessListRows and have to stay so, otherwise this would answer
// about entries that a later read does not use.
bool VyrnPermissionService::accessListsKept(const AuthUser& caller) const
{
    if (!caller.accessRevisionRead || caller.tenantId < 1 || !accessCacheEnabled())
        return false;
    return accessListCache().holds(accessListCacheKey(config, caller, accessListQuery(*this, caller)),
                                   VyrnAccessRevision{caller.tenantId, caller.accessRevision, caller.accessSchema});
}

// Expects the tests decidePermission makes first: a blank key and a platform administrator are not
// handled here.
bool VyrnPermissionService::permissionFromAccessLists(const AuthUser& caller, const QString& key, QString* err) const
{
    auto refuse = [err](const QString& code) {
        if (err)
            *err = code;
        return false;
    };
    const bool admin = caller.role == QLatin1String("admin");
    // The plane rule of the direct check, placed before the read, so that a platform account
    // without the "admin" role costs no statement.
    if (!admin && caller.plane != QLatin1String("tenant"))
        return refuse(QStringLiteral("permission_denied"));
    // The lists hold what hasPermission reads: a user's keys of its enabled roles of the builtin scope or its
    // tenant, or for an administrator the whole catalogue with each key's scope and deployment mode.
    AccessListRows rows;
    QString failure;
    // The failure carries the code of the direct check, not the one accessLists uses for the same
    // read, so callers of either check see the same codes.
    if (!accessListRows(config, db, caller, accessListQuery(*this, caller), &rows, &failure))
        return refuse(QStringLiteral("permission_check_failed:%1").arg(failure));
    for (const AccessListRow& row : std::as_const(rows)) {
        // The part has to be tested as well as the key: in parts 1 and 2 this field is a role key,
        // and a role whose key is spelled like a permission must not grant it.
        if (row.part != 0 || row.key != key)
            continue;
        // For an ordinary user the row itself is the proof, since the statement has already
        // filtered by enabled role, scope and tenant. An administrator's row only says that the
        // key exists, so the deployment rules follow.
        if (!admin || singleTenantAdminGrant(caller, key))
            return true;
        if (row.name == QLatin1String("platform"))
            return refuse(QStringLiteral("permission_denied"));
        if (row.scope == QLatin1String("any") || row.scope == config.tenant.mode)
            return true;
        return refuse(QStringLiteral("permission_denied"));
    }
    // No row means a user does not hold the key, or, for an administrator, that the catalogue does
    // not know it.
    return refuse(QStringLiteral("permission_denied"));
}

namespace
{

QJsonArray roleEntriesJson(const QList<RoleEntry>& roles)
{
    QJsonArray out;
    for (const RoleEntry& role : roles)
        out.append(roleEntryJson(role));
    return out;
}

}  // namespace

// An empty object is the failure answer, with code and status set by accessLists; a caller with no
// permissions still gets both members, with an empty permissions array.
QJsonObject VyrnPermissionService::sessionAccess(const AuthUser& caller, QString* err, int* status) const
{
    QStringList permissions;
    QList<RoleEntry> roles;
    if (!accessLists(*this, db, config, caller, &permissions, &roles, err, status))
        return QJsonObject();
    return QJsonObject{{QStringLiteral("permissions"), QJsonArray::fromStringList(permissions)},
                       {QStringLiteral("roles"), roleEntriesJson(roles)}};
}

QJsonObject VyrnPermissionService::currentUserJson(const AuthUser& caller, QString* err, int* status) const
{
    if (status)
        *status = 200;
    const QString id = QString::number(caller.userId);
    // The answer carries a name to show even for an account that has none: the user name takes its
    // place, here and in the nested user object.
    const QString displayName = caller.displayName.isEmpty() ? caller.username : caller.displayName;
    QJsonObject out;
    out.insert(QStringLiteral("id"), id);
    out.insert(QStringLiteral("userId"), id);
    out.insert(QStringLiteral("username"), caller.username);
    out.insert(QStringLiteral("displayName"), displayName);
    out.insert(QStringLiteral("corpId"), caller.corpId);
    // A caller without a tenant is sent as an empty string, not as "0".
    out.insert(QStringLiteral("tenantId"), caller.tenantId > 0 ? QString::number(caller.tenantId) : QString());
    out.insert(QStringLiteral("actorType"), caller.plane);
    out.insert(QStringLiteral("role"), caller.role);
    out.insert(QStringLiteral("status"), caller.status);
    out.insert(QStringLiteral("tenantMode"), config.tenant.mode);
    out.insert(QStringLiteral("nodeId"), config.nodeId);
    out.insert(QStringLiteral("supervisionRole"), config.supervision.role);

    int accessStatus = 200;
    QStringList permissions;
    QList<RoleEntry> roles;
    // The members inserted so far are thrown away on failure, so the caller receives an empty
    // object and never a profile without its permissions.
    if (!accessLists(*this, db, config, caller, &permissions, &roles, err, &accessStatus)) {
        if (status)
            *status = accessStatus;
        return QJsonObject();
    }
    out.insert(QStringLiteral("permissions"), QJsonArray::fromStringList(permissions));
    out.insert(QStringLiteral("roles"), roleEntriesJson(roles));
    out.insert(QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), id},
                                                   {QStringLiteral("username"), caller.username},
                                                   {QStringLiteral("displayName"), displayName}});
    return out;
}

// Gives the members of currentUserJson as finished text, wrapped in a "data" object, without
// building a QJsonObject first. An empty byte array means failure.
QByteArray VyrnPermissionService::currentUserReply(const AuthUser& caller, QString* err, int* status) const
{
    if (status)
        *status = 200;
    int accessStatus = 200;
    QStringList permissions;
    QList<RoleEntry> roles;
    if (!accessLists(*this, db, config, caller, &permissions, &roles, err, &accessStatus)) {
        if (status)
            *status = accessStatus;
        return QByteArray();
    }
    const QString id = QString::number(caller.userId);
    // Both branches are members of caller, so the reference binds to one of them without copying
    // the string; caller outlives its use here.
    const QString& displayName = caller.displayName.isEmpty() ? caller.username : caller.displayName;
    const QString tenantId = caller.tenantId > 0 ? QString::number(caller.tenantId) : QString();

    // currentUserJson's members in the order a JSON object keeps them.
    VyrnJsonWriter out(768);
    out.beginObject().key(QLatin1StringView("data")).beginObject();
    out.member(QLatin1StringView("actorType"), caller.plane);
    out.member(QLatin1StringView("corpId"), caller.corpId);
    out.member(QLatin1StringView("displayName"), displayName);
    out.member(QLatin1StringView("id"), id);
    out.member(QLatin1StringView("nodeId"), config.nodeId);
    out.key(QLatin1StringView("permissions")).beginArray();
    for (const QString& key : std::as_const(permissions))
        out.string(key);
    out.endArray();
    // Sorted order puts the shorter name first when one begins the other: "role" before "roles",
    // and further down "user" before "userId" before "username". A member added to currentUserJson
    // has to be written at its own sorted place here.
    out.member(QLatin1StringView("role"), caller.role);
    out.key(QLatin1StringView("roles")).beginArray();
    for (const RoleEntry& role : std::as_const(roles))
        writeRoleEntry(out, role);
    out.endArray();
    out.member(QLatin1StringView("status"), caller.status);
    out.member(QLatin1StringView("supervisionRole"), config.supervision.role);
    out.member(QLatin1StringView("tenantId"), tenantId);
    out.member(QLatin1StringView("tenantMode"), config.tenant.mode);
    out.key(QLatin1StringView("user")).beginObject();
    out.member(QLatin1StringView("displayName"), displayName);
    out.member(QLatin1StringView("id"), id);
    out.member(QLatin1StringView("username"), caller.username);
    out.endObject();
    out.member(QLatin1StringView("userId"), id);
    out.member(QLatin1StringView("username"), caller.username);
    // Closes first the object under "data", then the outer one.
    out.endObject().endObject();
    return out.take();
}

// Uses hasPermission and not the session variant, so a role taken away since the session was read
// already counts for management calls.
bool VyrnPermissionService::requireUserManage(const AuthUser& caller, QString* err, int* status) const
{
    if (status)
        *status = 200;
    // Starts empty, which is what lets the last line tell a check that gave a code from one that
    // gave none.
    QString checkErr;
    if (hasPermission(caller, QStringLiteral("user:manage"), &checkErr))
        return true;
    // A failed check is a refusal like any other here: the caller is not shown a server error for it.
    return refuse(err, status, checkErr.isEmpty() ? QStringLiteral("permission_denied") : checkErr, 403);
}

// Lists the whole catalogue, including keys this deployment does not grant; tenantAssignable marks
// the ones a tenant's role may carry.
QJsonObject VyrnPermissionService::permissions(const AuthUser& caller, QString* err, int* status) const
{
    if (!requireUserManage(caller, err, status))
        return QJsonObject();
    QSqlQuery q(db);
    if (!vyrn_org::run(q, QStringLiteral("SELECT permission_key, name, category, COALESCE(description, ''), "
                                         "assignable_scope, deployment_mode, created_at FROM permission "
                                         "ORDER BY category, permission_key"))) {
        refuse(err, status, QStringLiteral("permission_query_failed:%1").arg(q.lastError().text()), 500);
        return QJsonObject();
    }
    QJsonArray items;
    while (q.next()) {
        const QString key = q.value(0).toString();
        const QString scope = q.value(4).toString();
        const QString mode = q.value(5).toString();
        QJsonObject item;
        item.insert(QStringLiteral("permissionKey"), key);
        item.insert(QStringLiteral("key"), key);
        item.insert(QStringLiteral("name"), q.value(1).toString());
        item.insert(QStringLiteral("category"), q.value(2).toString());
        item.insert(QStringLiteral("description"), q.value(3).toString());
        item.insert(QStringLiteral("assignableScope"), scope);
        item.insert(QStringLiteral("deploymentMode"), mode);
        // Both halves are needed: on a "single" node a key of scope "tenant" with mode "multi" is
        // listed but marked false, and so is a key of scope "platform" whatever its mode.
        item.insert(QStringLiteral("tenantAssignable"),
                    scope == QLatin1String("tenant") &&
                        (mode == QLatin1String("any") || mode == config.tenant.mode));
        // JSON has no 64-bit integer, so the time goes out as a double; Unix seconds are far below
        // the 2^53 up to which that is exact.
        item.insert(QStringLiteral("createdAt"), double(q.value(6).toLongLong()));
        items.append(item);
    }
    // The same array is sent under both names.
    return QJsonObject{{QStringLiteral("items"), items},
                       {QStringLiteral("permissions"), items},
                       {QStringLiteral("total"), int(items.size())},
                       {QStringLiteral("deploymentMode"), config.tenant.mode}};
}

bool VyrnPermissionService::manageFrame(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                        qint64* tenantId, QString* err, int* status) const
{
    // The permission comes before the corp, so a caller without user:manage learns nothing about
    // which corps exist. The corp defaults to the caller's own, and *corpId is already written
    // when the tenant lookup after it fails.
    if (!requireUserManage(caller, err, status))
        return false;
    *corpId = jsonStringValue(body, QStringLiteral("corpId"), caller.corpId);
    return resolveTenantIdForCorp(db, config, caller, *corpId, tenantId, err, status);
}

// Expects a query that has been executed and not yet stepped, and leaves it at its end.
QJsonArray stringColumnArray(QSqlQuery& query)
{
    QJsonArray out;
    while (query.next())
        out.append(query.value(0).toString());
    return out;
}

// Finds the role by id alone, in whatever scope or tenant it is. Whether the caller may work on it
// is settled separately, for a tenant's own roles by resolveRoleId.
QJsonObject roleJson(QSqlDatabase db, qint64 roleId, QString* err, int* status)
{
    QSqlQuery q(db);
    if (!vyrn_org::run(q,
                       QStringLiteral("SELECT id, role_key, name, scope, corp_id, tenant_id, builtin, status, "
                                      "created_at, updated_at FROM role WHERE id=?"),
                       {roleId})) {
        refuse(err, status, QStringLiteral("role_query_failed:%1").arg(q.lastError().text()), 500);
        return QJsonObject();
    }
    if (!q.next()) {
        refuse(err, status, QStringLiteral("role_not_found"), 404);
        return QJsonObject();
    }
    const QString id = QString::number(q.value(0).toLongLong());
    const QString key = q.value(1).toString();
    const QString scope = q.value(3).toString();
    QJsonObject role;
    role.insert(QStringLiteral("id"), id);
    role.insert(QStringLiteral("roleId"), id);
    role.insert(QStringLiteral("roleKey"), key);
    role.insert(QStringLiteral("key"), key);
    role.insert(QStringLiteral("name"), q.value(2).toString());
    role.insert(QStringLiteral("scope"), scope);
    role.insert(QStringLiteral("corpId"), q.value(4).isNull() ? QString() : q.value(4).toString());
    role.insert(QStringLiteral("tenantId"), q.value(5).isNull() ? QString() : QString::number(q.value(5).toLongLong()));
    role.insert(QStringLiteral("builtin"), q.value(6).toLongLong() != 0);
    // Roles of scope "tenant" and builtin ones can be given to users, except "system_admin"; a
    // role of scope "platform" gets false.
    role.insert(QStringLiteral("assignable"),
                scope == QLatin1String("tenant") ||
                    (scope == QLatin1String("builtin") && key != QLatin1String("system_admin")));
    role.insert(QStringLiteral("status"), q.value(7).toInt());
    role.insert(QStringLiteral("createdAt"), double(q.value(8).toLongLong()));
    role.insert(QStringLiteral("updatedAt"), double(q.value(9).toLongLong()));

    QSqlQuery keys(db);
    if (!vyrn_org::run(keys, QStringLiteral("SELECT permission_key FROM role_permission WHERE role_id=? "
                                            "ORDER BY permission_key"),
                       {roleId})) {
        refuse(err, status, QStringLiteral("role_permission_query_failed:%1").arg(keys.lastError().text()),
               500);
        // The role is returned without its permissions member while err and status are set, so a
        // caller has to look at err and not at whether the object is empty.
        return role;
    }
    role.insert(QStringLiteral("permissions"), stringColumnArray(keys));
    return role;
}

bool resolveRoleId(QSqlDatabase db, const QJsonObject& body, qint64 tenantId, qint64* roleId, QString* err,
                   int* status)
{
    // Each value has two accepted names, and an id wins over a key: when both are sent, the key is
    // not looked at.
    QString idText = jsonStringValue(body, QStringLiteral("roleId"), QString());
    if (idText.isEmpty())
        idText = jsonStringValue(body, QStringLiteral("id"), QString());
    QString key = jsonStringValue(body, QStringLiteral("roleKey"), QString());
    if (key.isEmpty())
        key = jsonStringValue(body, QStringLiteral("key"), QString());
    if (idText.isEmpty() && key.isEmpty())
        return refuse(err, status, QStringLiteral("missing_role_id"), 400);

    QSqlQuery q(db);
    bool ok = false;
    if (!idText.isEmpty()) {
        qint64 id = 0;  // text that is not a number names no role
        vyrn_org::parseInt64(idText, &id);
        ok = vyrn_org::run(q, QStringLiteral("SELECT id, scope, tenant_id FROM role WHERE id=?"), {id});
    } else {
        // A key is searched only among the tenant's own roles. The key of a builtin role therefore
        // ends in role_not_found (404), while the id of the same role is found and then refused
        // with role_scope_forbidden (403).
        ok = vyrn_org::run(q,
                           QStringLiteral("SELECT id, scope, tenant_id FROM role WHERE role_key=? AND scope='tenant' "
                                          "AND tenant_id=?"),
                           {key, tenantId});
    }
    if (!ok)
        return refuse(err, status, QStringLiteral("role_lookup_failed:%1").arg(q.lastError().text()), 500);
    if (!q.next())
        return refuse(err, status, QStringLiteral("role_not_found"), 404);
    // Needed for the lookup by id, which finds roles of any tenant. The NULL test is separate
    // because NULL reads as 0 and would match a tenant id of 0.
    if (q.value(1).toString() != QLatin1String("tenant") || q.value(2).isNull() ||
        q.value(2).toLongLong() != tenantId)
        return refuse(err, status, QStringLiteral("role_scope_forbidden"), 403);
    if (roleId)
        *roleId = q.value(0).toLongLong();
    return true;
}

// A platform administrator may name any active corp and gets its tenant from the table. Everyone
// else may name only its own corp and gets the tenant of its session, without a statement.
bool resolveTenantIdForCorp(QSqlDatabase db, const VyrnConfig& config, const AuthUser& caller, const QString& corpId,
                            qint64* tenantId, QString* err, int* status)
{
    if (corpId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
    if (isPlatformAdmin(config, caller)) {
        QSqlQuery q(db);
        if (!vyrn_org::run(q, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"),
                           {corpId}))
            return refuse(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text()),
                          500);
        if (!q.next())
            return refuse(err, status, QStringLiteral("tenant_not_found"), 404);
        if (tenantId)
            *tenantId = q.value(0).toLongLong();
        return true;
    }
    // On a single-tenant node the corp has to be the configured one and, by the next test, the
    // caller's as well; an account left with another corp id is refused even for its own.
    if (config.tenant.mode == QLatin1String("single") && corpId != config.tenant.corpId)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    if (corpId != caller.corpId)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    // A matching corp is not enough: an account without a tenant would otherwise hand 0 on as the
    // tenant id.
    if (caller.tenantId <= 0)
        return refuse(err, status, QStringLiteral("missing_tenant_id"), 403);
    if (tenantId)
        *tenantId = caller.tenantId;
    return true;
}

namespace {

// False once the list already holds maxCount strings and another distinct one arrives.
bool appendUniqueString(const QJsonValue& value, int maxCount, QStringList* out, QSet<QString>* seen)
{
    QString text;
    if (value.isString()) {
        text = value.toString().trimmed();
    } else if (value.isDouble()) {
        // jsonStringValue reads a member of an object, so the bare number is put into one to get
        // the same text form as elsewhere.
        const QJsonObject holder{{QStringLiteral("v"), value}};
        text = jsonStringValue(holder, QStringLiteral("v"), QString());
    } else {
        // Null, a missing member, a boolean, an object or a nested array is skipped, which is no
        // failure.
        return true;
    }
    // Duplicates are let through before the count is tested, so they never use up the limit. With
    // a limit of 2, "a", "b", "a" passes and a following "c" fails.
    if (text.isEmpty() || seen->contains(text))
        return true;
    // A negative limit means none.
    if (maxCount >= 0 && out->size() >= maxCount)
        return false;
    seen->insert(text);
    out->append(text);
    return true;
}

}  // namespace

bool jsonUniqueStrings(const QJsonObject& body, const QStringList& members, int maxCount, QStringList* out)
{
    // Collected aside, so *out stays as it was when the limit is passed.
    QStringList result;
    QSet<QString> seen;
    // The members share one list and one set of seen strings: a value under two member names is
    // kept once, at its first place, and the limit counts them together. A member may be an array
    // or a single value.
    for (const QString& member : members) {
        const QJsonValue v = body.value(member);
        if (v.isArray()) {
            const QJsonArray items = v.toArray();
            for (const QJsonValue& item : items) {
                if (!appendUniqueString(item, maxCount, &result, &seen))
                    return false;
            }
        } else if (!appendUniqueString(v, maxCount, &result, &seen)) {
            return false;
        }
    }
    if (out)
        *out = result;
    return true;
}

QStringList jsonUniqueStrings(const QJsonObject& body, const QStringList& members)
{
    QStringList out;
    // Without a limit the collection cannot fail, so the result needs no test.
    jsonUniqueStrings(body, members, -1, &out);
    return out;
}

qint64 accessListCacheHitsForTesting()
{
    return accessListCache().hits();
}

void resetAccessListCacheForTesting()
{
    // Empties the cache for the whole process, not for one service object.
    accessListCache().clear();
}
