// The directory of one corp as a peer node asks for it: active users, each with a ready recipient key at this node
// and whether it can be chosen as a recipient, plus the corp's whole department list (not paged, no leaders). Read
// only; the tenant always comes from the corp id, never from the body.
#include "org/vyrn_org_service.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "org/vyrn_department_walk.h"
#include "org/vyrn_org_sql.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace {

// Compiled once, on first use; function-local static initialisation is safe when several threads arrive together,
// and after it the expression is only read.
const QRegularExpression& selectableUsername()
{
    static const QRegularExpression re = [] {
        // The anchors make the whole name count: 1 to 64 ASCII letters, digits, underscores or
        // hyphens. "li_na-2" matches, while "li.na" and an empty name do not.
        QRegularExpression r(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
        r.optimize();
        return r;
    }();
    return re;
}

// Testing the tenant inside ON keeps users who have no profile or department; the same test in
// WHERE would drop them. The text holds no placeholder, so the binds of the WHERE clause come
// first in both user queries that share it.
const QString kRemoteJoin = QStringLiteral(
    " FROM app_user u LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id "
    "LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id");

}  // namespace

// Checks the request, counts the matching users, reads one page of them, then adds the departments
// to the page object. A failing step calls refuse and returns an empty object at once, so no
// partial reply leaves here and the caller has to tell failure by err or status.
QJsonObject VyrnOrgService::remoteDirectorySearch(const QString& requestingNodeId, const QJsonObject& body,
                                                  QString* err, int* status) const
{
    if (status)
        *status = 200;
    const QString corp = jsonStringValue(body, QStringLiteral("corpId"), QString());
    if (corp.isEmpty() || requestingNodeId.isEmpty()) {
        refuse(err, status, QStringLiteral("bad_remote_directory_request"), 400);
        return QJsonObject();
    }
    QString tenantErr;
    const qint64 tenantId = resolveOrgTenantId(db, corp, &tenantErr);
    // Tenant id 0 means failure; tenantErr then separates an unknown corp (404) from a lookup that
    // went wrong (500).
    if (tenantId == 0) {
        refuse(err, status, tenantErr, tenantErr == QLatin1String("tenant_not_found") ? 404 : 500);
        return QJsonObject();
    }
    QString pageErr;
    const int pageIdx = readOrgPageIdx(body, &pageErr);
    const int pageRow = readOrgPageRow(body, &pageErr);
    // Both readers write to the same pageErr, so one test after them covers a bad index as well as
    // a bad size.
    if (!pageErr.isEmpty()) {
        refuse(err, status, pageErr, 400);
        return QJsonObject();
    }

    // Placeholders are positional: whoever adds a condition has to append its values in the same
    // order. With kw and username both given, the binds are tenantId, corp, four patterns and
    // exactUsername, seven in all.
    QStringList conditions{QStringLiteral("u.tenant_id=?"), QStringLiteral("u.corp_id=?"), QStringLiteral("u.status=0")};
    QVariantList binds{tenantId, corp};
    const QString kw =
        jsonStringValue(body, QStringLiteral("kw"), jsonStringValue(body, QStringLiteral("keyword"), QString()));
    if (!kw.isEmpty()) {
        // One hit in username, display name, department name or title is enough. The outer
        // parentheses hold the ORs together once the conditions are joined with AND; without them
        // a title match alone could bring in users of another tenant.
        conditions << QStringLiteral(
            "({ilike(u.username, ?, '\\')} OR {ilike(COALESCE(u.display_name, ''), ?, '\\')} OR "
            "{ilike(COALESCE(d.name, ''), ?, '\\')} OR {ilike(COALESCE(p.title_name, ''), ?, '\\')})");
        const QString pattern = likeContainsPattern(kw);
        for (int i = 0; i < 4; ++i)
            binds << pattern;
    }
    // A sender's node confirming one recipient names it exactly.
    const QString exactUsername = jsonStringValue(body, QStringLiteral("username"), QString()).trimmed();
    // The exact name narrows the search further and does not replace kw: when both are sent, a
    // user has to meet both.
    if (!exactUsername.isEmpty()) {
        conditions << QStringLiteral("u.username=?");
        binds << exactUsername;
    }
    const QString where = QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));

    qint64 total = 0;
    {
        QSqlQuery q(db);
        // The count uses the same join, conditions and binds as the page query but no LIMIT, so it
        // covers all pages.
        if (!vyrn_org::run(q, QStringLiteral("SELECT COUNT(*)") + kRemoteJoin + where, binds) || !q.next()) {
            refuse(err, status, QStringLiteral("remote_directory_count_failed:%1").arg(q.lastError().text()),
                   500);
            return QJsonObject();
        }
        total = q.value(0).toLongLong();
    }

    // One walker, bound to the resolved tenant, serves both the users' department paths and the
    // department levels further down.
    VyrnDepartmentWalker walker(db, tenantId);
    const QRegularExpression& usernamePattern = selectableUsername();
    QJsonArray users;
    {
        QVariantList pageBinds = binds;
        // LIMIT stands before OFFSET in the SQL, so the size is bound first. The index starts at
        // 0: index 2 with 50 rows skips 100. Both factors are widened before the multiplication
        // because an int product overflows above 2147483647.
        pageBinds << pageRow << qint64(pageIdx) * qint64(pageRow);
        QSqlQuery q(db);
        // The loop below reads the columns by position, 0 to 8, so the select list and the reads
        // have to change together. Users without a sort order fall back to their id, and username
        // settles ties so that page borders do not depend on chance.
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT u.username, COALESCE(u.display_name, u.username), u.status, "
                                          "COALESCE(d.dept_code, ''), COALESCE(p.title_name, ''), u.tenant_id, "
                                          "COALESCE(d.department_id, ''), COALESCE(d.name, ''), "
                                          "COALESCE(p.sort_order, u.id)") +
                               kRemoteJoin + where +
                               QStringLiteral(" ORDER BY COALESCE(p.sort_order, u.id), u.username LIMIT ? OFFSET ?"),
                           pageBinds)) {
            refuse(err, status, QStringLiteral("remote_directory_query_failed:%1").arg(q.lastError().text()),
                   500);
            return QJsonObject();
        }
        while (q.next()) {
            const QString username = q.value(0).toString();
            const QString name = q.value(1).toString();
            const int accountStatus = q.value(2).toInt();
            const QString deptCode = q.value(3).toString();
            const QString title = q.value(4).toString();
            const qint64 rowTenant = q.value(5).toLongLong();
            const QString path =
                rowTenant == tenantId ? walker.path(deptCode) : departmentPath(db, rowTenant, deptCode);
            // The recipient key joins the username and this node's id: "wei" on "node-a" gives
            // "wei@node-a". A user whose name fails the pattern is still listed, but with
            // selectable false.
            users.append(QJsonObject{
                {QStringLiteral("remoteNodeId"), config.nodeId},
                {QStringLiteral("recipientKey"), QStringLiteral("%1@%2").arg(username, config.nodeId)},
                {QStringLiteral("username"), username},
                {QStringLiteral("name"), name},
                {QStringLiteral("displayName"), name},
                {QStringLiteral("deptCode"), deptCode},
                {QStringLiteral("departmentId"), q.value(6).toString()},
                {QStringLiteral("departmentName"), q.value(7).toString()},
                {QStringLiteral("departmentPath"), path},
                {QStringLiteral("title"), title},
                {QStringLiteral("titleName"), title},
                {QStringLiteral("sortOrder"), double(q.value(8).toLongLong())},
                {QStringLiteral("disabled"), accountStatus != 0},
                {QStringLiteral("selectable"),
                 accountStatus == 0 && usernamePattern.match(username.trimmed()).hasMatch()}});
        }
    }

    QJsonArray departments;
    {
        QSqlQuery q(db);
        // Departments with status 9 are left out; others keep their status in the reply. The
        // member count takes active profiles whose account status is not 9, so it can exceed the
        // users listed above: accounts with status 0, 1 and 9 count as 2, while the search lists
        // only the first.
        if (!vyrn_org::run(
                q,
                QStringLiteral(
                    "SELECT d.department_id, d.dept_code, COALESCE(d.parent_dept_code, ''), d.name, d.sort_order, "
                    "d.status, (SELECT COUNT(*) FROM user_org_profile p JOIN app_user au ON au.id=p.user_id AND "
                    "au.status!=9 WHERE p.tenant_id=d.tenant_id AND p.department_id=d.department_id AND p.status=0) "
                    "FROM org_department d WHERE d.tenant_id=? AND d.status!=9 ORDER BY "
                    "COALESCE(d.parent_dept_code, ''), d.sort_order, d.name, d.dept_code"),
                {tenantId})) {
            refuse(err, status,
                   QStringLiteral("remote_directory_department_query_failed:%1").arg(q.lastError().text()),
                   500);
            return QJsonObject();
        }
        while (q.next()) {
            const QString id = q.value(0).toString();
            const QString code = q.value(1).toString();
            const double members = double(q.value(6).toLongLong());
            const int level = walker.level(code);
            departments.append(QJsonObject{{QStringLiteral("id"), id},
                                           {QStringLiteral("departmentId"), id},
                                           {QStringLiteral("deptCode"), code},
                                           {QStringLiteral("parentDeptCode"), q.value(2).toString()},
                                           {QStringLiteral("name"), q.value(3).toString()},
                                           {QStringLiteral("sortOrder"), q.value(4).toInt()},
                                           {QStringLiteral("status"), q.value(5).toInt()},
                                           {QStringLiteral("directUserCount"), members},
                                           {QStringLiteral("userCount"), members},
                                           {QStringLiteral("level"), level},
                                           {QStringLiteral("directoryLevel"), level}});
        }
    }

    // The count is 64-bit but is passed on as an int, so it is capped: 3000000000 is reported as
    // 2147483647 instead of turning negative.
    QJsonObject reply =
        makePageInfo(int(std::min<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow, users);
    // The departments go out with each page, whatever kw, username or page index the request
    // named.
    reply.insert(QStringLiteral("departments"), departments);
    return reply;
}

QJsonObject VyrnOrgService::remoteDirectoryUserSrh(const QString& requestingNodeId, const QJsonObject& body,
                                                   QString* err, int* status) const
{
    return remoteDirectorySearch(requestingNodeId, body, err, status);
}

QJsonObject VyrnOrgService::localNodeDirectorySearch(const QString& corpId, qint64 tenantId, const QJsonObject& body,
                                                     QString* err, int* status) const
{
    QJsonObject local = body;
    // Insert replaces an existing member, so the corpId argument wins over one in the request. The
    // caller's body stays as it was, since local is a copy.
    local.insert(QStringLiteral("corpId"), corpId);
    local.insert(QStringLiteral("tenantId"), double(tenantId));
    // This node stands as its own requester; an empty config.nodeId is therefore refused with 400,
    // like any missing requester.
    return remoteDirectorySearch(config.nodeId, local, err, status);
}
