/*
 * Works out which corp and tenant a caller may act on, and answers questions about the department
 * tree, such as level, path, subtree depth and leaderships. The two scope methods turn the caller
 * and the request body into a corp id and a tenant id, which the tree functions then take as their
 * tenant. The tree is stored as parent codes, so levels and paths are found by walking up and
 * subtree depth by walking down, each guarded against cycles in the stored data. Many functions
 * use 0 or an empty array both as a result and for failure, so callers have to read the error text
 * as well.
 */
#include "org/vyrn_org_service.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_org_sql.h"
#include "org/vyrn_permission.h"
#include "org/vyrn_tenant_scope.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// A JSON number holding a whole int, or a string whose trimmed text is a decimal int; otherwise the default.
int readOrgInt(const QJsonObject& body, const QString& key, int def)
{
    const QJsonValue v = body.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The range is tested while the value is still a double, because converting one outside
        // int's range is undefined. 25.0 gives 25; 25.5 and 3000000000 give the default.
        if (std::isfinite(d) && std::trunc(d) == d && d >= double(std::numeric_limits<int>::min()) &&
            d <= double(std::numeric_limits<int>::max()))
            return int(d);
        return def;
    }
    if (v.isString()) {
        qint64 n = 0;
        // Text that is no number, or lies outside int's range, ends in the default without an
        // error, so callers only ever refuse values that were readable.
        if (vyrn_org::parseInt64(v.toString(), &n) && n >= std::numeric_limits<int>::min() &&
            n <= std::numeric_limits<int>::max())
            return int(n);
    }
    return def;
}

// The tenant of a platform administrator's corp, with the status its failure is answered with.
bool lookupTenant(QSqlDatabase db, const QString& corpId, qint64* tenantId, QString* err, int* status)
{
    QString lookupErr;
    const qint64 id = resolveOrgTenantId(db, corpId, &lookupErr);
    // Only an unknown corp is the requester's mistake (404); the other failures are answered with
    // 500. The distinction rests on the exact text set by resolveOrgTenantId, so both places must
    // change together.
    if (id == 0)
        return refuse(err, status, lookupErr, lookupErr == QLatin1String("tenant_not_found") ? 404 : 500);
    *tenantId = id;
    return true;
}

// Returns the deepest level in the subtree when deptCode itself stands at the given depth: at
// depth 2 with a child and a grandchild the result is 4, if the limit allows it. Failure is
// signalled by a non-empty *err, which therefore has to be empty on entry; the 0 returned with it
// is no depth.
int subtreeDepth(QSqlDatabase db, qint64 tenantId, const QString& deptCode, int depth, QSet<QString>* path,
                 QString* err)
{
    // Levels beyond the limit are refused by the callers whatever lies further down, so the walk may stop here;
    // that also bounds it on stored data no mutation would have produced.
    if (depth > kMaxDepartmentLevel)
        return depth;
    QStringList children;
    {
        // The children are collected and the query ended before the recursion, so no statement
        // stays open on each level of the walk.
        QSqlQuery q(db);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT dept_code FROM org_department WHERE tenant_id=? AND "
                                          "parent_dept_code=? AND status=0"),
                           {tenantId, deptCode})) {
            *err = QStringLiteral("department_descendant_lookup_failed:%1").arg(q.lastError().text());
            return 0;
        }
        while (q.next())
            children.append(q.value(0).toString());
    }
    // Holds the departments from the start of the walk down to this one, and nothing else.
    path->insert(deptCode);
    int result = depth;
    for (const QString& child : std::as_const(children)) {
        // A child that is also its own ancestor would recurse again and again: with A above B and
        // B above A, the walk from A stops when B lists A.
        if (path->contains(child)) {
            *err = QStringLiteral("department_cycle:%1").arg(child);
            return 0;
        }
        result = std::max(result, subtreeDepth(db, tenantId, child, depth + 1, path, err));
        // Has to follow each recursive call, as the 0 of a failed branch would vanish in the
        // maximum.
        if (!err->isEmpty())
            return 0;
    }
    // Taken out on the way back up so that the set describes only the current chain. The error
    // returns skip this, which does no harm because the whole walk is then given up.
    path->remove(deptCode);
    return result;
}

}  // namespace

VyrnOrgService::VyrnOrgService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

// Returns 0 for every failure and tells the cases apart by the error text: no corp id, a failed
// query, or no row with status 0 for the corp.
qint64 resolveOrgTenantId(QSqlDatabase db, const QString& corpId, QString* err)
{
    if (corpId.isEmpty()) {
        refuse(err, nullptr, QStringLiteral("missing_corp_id"), 0);
        return 0;
    }
    // Every node directory request starts here: a raw statement kept with the connection.
    VyrnPointRead q(db, "SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1");
    q.bind(1, corpId);
    const bool found = q.next();
    // Checked before "found", since next() is false for a failed read too; a database error would
    // otherwise be reported as an unknown tenant.
    if (!q.isPrepared() || q.failed()) {
        refuse(err, nullptr, QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text()), 0);
        return 0;
    }
    if (!found) {
        refuse(err, nullptr, QStringLiteral("tenant_not_found"), 0);
        return 0;
    }
    return q.int64(0);
}

// Settles the scope for directory access in a fixed order: single-tenant mode first, then platform
// administrators, then callers bound to a corp. The out pointers may be null.
bool VyrnOrgService::resolveDirectoryScope(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                           qint64* tenantId, QString* err, int* status) const
{
    if (status)
        *status = 200;
    const bool platformAdmin = isPlatformAdmin(config, caller);
    // A caller who is no platform administrator needs a real tenant, because the branches below
    // hand out caller.tenantId as the scope.
    if (!platformAdmin && caller.tenantId < 1)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    const QString requested = jsonStringValue(body, QStringLiteral("corpId"), QString());

    // In this mode the configured corp is the only one accepted, for platform administrators as
    // well. Leaving corpId out selects it; naming another one gives 403.
    if (config.tenant.mode == QLatin1String("single")) {
        const QString corp = requested.isEmpty() ? config.tenant.corpId : requested;
        if (corp.isEmpty())
            return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
        if (corp != config.tenant.corpId)
            return refuse(err, status, QStringLiteral("permission_denied"), 403);
        if (corpId)
            *corpId = corp;
        if (tenantId)
            *tenantId = caller.tenantId;
        return true;
    }
    if (platformAdmin) {
        // A platform administrator has to name the corp here; there is no fallback to the caller's
        // own, unlike in resolveManageScope.
        if (requested.isEmpty())
            return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
        if (corpId)
            *corpId = requested;
        return !tenantId || lookupTenant(db, requested, tenantId, err, status);
    }
    if (!caller.corpId.isEmpty()) {
        // Others may leave the corp out or repeat their own, with the same result. Their tenant is
        // taken from the caller, so no lookup is needed.
        const QString corp = requested.isEmpty() ? caller.corpId : requested;
        if (corp != caller.corpId)
            return refuse(err, status, QStringLiteral("permission_denied"), 403);
        if (corpId)
            *corpId = corp;
        if (tenantId)
            *tenantId = caller.tenantId;
        return true;
    }
    return refuse(err, status, QStringLiteral("permission_denied"), 403);
}

// The stricter scope, for changes: it asks for the "user:manage" permission before looking at the
// corp, so a caller without it gets 403 whatever the body holds.
bool VyrnOrgService::resolveManageScope(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                        qint64* tenantId, QString* err, int* status) const
{
    if (status)
        *status = 200;
    QString checkErr;
    // A text set by the permission check replaces the general "permission_denied", but the status
    // stays 403 in both cases.
    if (!VyrnPermissionService(config, db).hasPermission(caller, QStringLiteral("user:manage"), &checkErr))
        return refuse(err, status, checkErr.isEmpty() ? QStringLiteral("permission_denied") : checkErr, 403);
    const bool platformAdmin = isPlatformAdmin(config, caller);
    if (!platformAdmin && caller.tenantId < 1)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    // Defaults to the caller's corp for everyone, platform administrators included. An empty
    // result means that neither the body nor the caller names one.
    const QString corp = jsonStringValue(body, QStringLiteral("corpId"), caller.corpId);
    if (corp.isEmpty())
        return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
    if (platformAdmin) {
        if (corpId)
            *corpId = corp;
        return !tenantId || lookupTenant(db, corp, tenantId, err, status);
    }
    // Platform administrators have returned by now. Everyone else must stay in their own corp, and
    // in single mode that corp must also be the configured one.
    if (corp != caller.corpId ||
        (config.tenant.mode == QLatin1String("single") && corp != config.tenant.corpId))
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    if (corpId)
        *corpId = corp;
    if (tenantId)
        *tenantId = caller.tenantId;
    return true;
}

// The 0 returned for a negative index is also the valid first index, so only *err shows the
// refusal. It is not cleared here; the caller has to pass it in empty.
int readOrgPageIdx(const QJsonObject& body, QString* err)
{
    const int idx = readOrgInt(body, QStringLiteral("pageIdx"), 0);
    if (idx < 0) {
        refuse(err, nullptr, QStringLiteral("bad_page_idx"), 0);
        return 0;
    }
    return idx;
}

int readOrgPageRow(const QJsonObject& body, QString* err)
{
    // A missing or unreadable value gives 25 rows, while a readable one outside 1 to 500 is
    // refused and not clamped. The 0 returned then cannot be mistaken for a valid count.
    const int row = readOrgInt(body, QStringLiteral("pageRow"), 25);
    if (row < 1 || row > 500) {
        refuse(err, nullptr, QStringLiteral("bad_page_row"), 0);
        return 0;
    }
    return row;
}

// " R&D " becomes "dept_R_D": trimmed first, so that outer blanks do not turn into underscores. A
// blank code gives "dept_root".
QString departmentIdForCode(const QString& deptCode)
{
    QString id = deptCode.trimmed();
    for (QChar& c : id) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                          u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    if (id.isEmpty())
        id = QStringLiteral("root");
    return QStringLiteral("dept_%1").arg(id);
}

// Counts the steps up to the top, where a department without a parent has level 1 and its child
// level 2. A blank code, a missing department, a missing ancestor and a failure all give 0; found
// and err tell them apart.
int departmentLevel(QSqlDatabase db, qint64 tenantId, const QString& deptCode, bool* found, QString* err)
{
    if (found)
        *found = false;
    QString code = deptCode.trimmed();
    if (code.isEmpty())
        return 0;
    QSet<QString> visited;
    int level = 0;
    for (;;) {
        visited.insert(code);
        QSqlQuery q(db);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT COALESCE(parent_dept_code, '') FROM org_department WHERE "
                                          "tenant_id=? AND dept_code=? AND status=0 LIMIT 1"),
                           {tenantId, code})) {
            refuse(err, nullptr,
                   QStringLiteral("department_depth_lookup_failed:%1").arg(q.lastError().text()), 0);
            return 0;
        }
        // On the first pass this means that the department does not exist and *found stays false.
        // On a later pass an ancestor is missing: *found is already true, but there is no level to
        // report.
        if (!q.next())
            return 0;
        if (found)
            *found = true;
        ++level;
        const QString parent = q.value(0).toString();
        if (parent.isEmpty())
            return level;
        // Without the visited set, a loop in the stored parent codes would keep this walk running
        // forever.
        if (visited.contains(parent)) {
            refuse(err, nullptr, QStringLiteral("department_cycle:%1").arg(parent), 0);
            return 0;
        }
        code = parent;
    }
}

QString departmentPath(QSqlDatabase db, qint64 tenantId, const QString& deptCode)
{
    QString code = deptCode.trimmed();
    QStringList names;
    QSet<QString> visited;
    // Ends at the top, at a repeated code or at a department that cannot be read. There is no
    // error output: the names gathered up to then form the path.
    while (!code.isEmpty() && !visited.contains(code)) {
        visited.insert(code);
        // One lookup per level of every row of a user list: a raw statement kept with the connection.
        VyrnPointRead q(db, "SELECT name, COALESCE(parent_dept_code, '') FROM org_department WHERE "
                            "tenant_id=? AND dept_code=? AND status=0 LIMIT 1");
        q.bind(1, tenantId);
        q.bind(2, code);
        if (!q.next())
            break;
        // The walk runs from the department upwards, so each ancestor goes to the front and the
        // topmost name comes first, as in "Company/Sales/North".
        names.prepend(q.text(0));
        code = q.text(1);
    }
    return names.join(QLatin1Char('/'));
}

int departmentSubtreeDepth(QSqlDatabase db, qint64 tenantId, const QString& deptCode, int depth, QString* err)
{
    // The recursion reads the error text to detect failure, so it needs a real string that starts
    // empty, even when the caller passes none or one with old content.
    QString local;
    QString* out = err ? err : &local;
    out->clear();
    QSet<QString> path;
    return subtreeDepth(db, tenantId, deptCode, depth, &path, out);
}

// Uses departmentPath for the path of each department; the other overload lets the caller supply
// its own way of finding it.
QJsonArray VyrnOrgService::departmentLeaderships(QSqlDatabase db, qint64 tenantId, qint64 userId, QString* err)
{
    return departmentLeaderships(
        db, tenantId, userId, [&](const QString& deptCode) { return departmentPath(db, tenantId, deptCode); }, err);
}

QJsonArray VyrnOrgService::departmentLeaderships(QSqlDatabase db, qint64 tenantId, qint64 userId,
                                                 const std::function<QString(const QString& deptCode)>& pathOf,
                                                 QString* err)
{
    struct Row {
        QString departmentId, deptCode, name, parent;
        qint64 revision = 1;
    };
    // All rows are gathered before pathOf is called, because that callback may query the same
    // connection and should not do so while this statement is still being read.
    QList<Row> rows;
    {
        VyrnPointRead q(db, "SELECT department_id, dept_code, name, COALESCE(parent_dept_code, ''), "
                            "leader_revision, sort_order FROM org_department WHERE tenant_id=? AND "
                            "leader_user_id=? AND status=0 ORDER BY sort_order, name, dept_code, department_id");
        q.bind(1, tenantId);
        q.bind(2, userId);
        while (q.next())
            rows.append({q.text(0), q.text(1), q.text(2), q.text(3), q.int64(4)});
        // A read that breaks off ends the loop like a finished one. The rows collected so far are
        // dropped, so a partial list is not passed off as complete.
        if (!q.isPrepared() || q.failed()) {
            refuse(err, nullptr,
                   QStringLiteral("department_leader_query_failed:%1").arg(q.lastError().text()), 0);
            return QJsonArray();
        }
    }
    QJsonArray out;
    for (const Row& r : std::as_const(rows)) {
        // The revision is a 64-bit value and is sent as text, so a JSON reader that keeps numbers
        // as doubles cannot round it.
        out.append(QJsonObject{{QStringLiteral("departmentId"), r.departmentId},
                               {QStringLiteral("deptCode"), r.deptCode},
                               {QStringLiteral("name"), r.name},
                               {QStringLiteral("parentDeptCode"), r.parent},
                               {QStringLiteral("departmentPath"), pathOf(r.deptCode)},
                               {QStringLiteral("leaderRevision"), QString::number(r.revision)}});
    }
    return out;
}

QJsonObject VyrnOrgService::directoryTemplate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                              int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    // The scope serves only as the access check here: the columns are the same for every corp, and
    // neither id is used afterwards.
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    struct Column {
        const char* key;
        const char* title;
        bool required;
    };
    // The order of this table is the order of the columns in the reply. "key" is the fixed name of
    // a column and "title" its display text; only the user name and the two password columns are
    // required.
    static const Column columns[] = {
        {"username", "账号", true},
        {"displayName", "姓名", false},
        {"mobile", "手机号", false},
        {"email", "邮箱", false},
        {"status", "状态", false},
        {"role", "角色", false},
        {"userLevel", "用户分级", false},
        {"department", "部门", false},
        {"responsibleDepartments", "负责部门编码", false},
        {"titleId", "职务编码", false},
        {"titleName", "职务名称", false},
        {"departmentLeader", "部门负责人", false},
        {"auditor", "审批员", false},
        {"ipWhitelist", "IP 白名单", false},
        {"password", "密码", true},
        {"confirmPassword", "确认密码", true},
    };
    QJsonArray out;
    for (const Column& c : columns) {
        // The titles hold Chinese characters as plain char literals, so they have to be decoded as
        // UTF-8 here.
        out.append(QJsonObject{{QStringLiteral("key"), QString::fromUtf8(c.key)},
                               {QStringLiteral("title"), QString::fromUtf8(c.title)},
                               {QStringLiteral("required"), c.required}});
    }
    return QJsonObject{{QStringLiteral("columns"), out}};
}
