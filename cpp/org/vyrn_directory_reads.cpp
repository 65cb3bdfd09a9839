// The directory reads of a tenant: the department tree, the contact search over active users with their department,
// title, roles and led departments, and the administrators' export (one page of 500 of the same search). Pure
// reads on the request's connection; department levels and paths come from one walker per request, so a deep tree
// is read once per department rather than once per row and ancestor.
#include "org/vyrn_org_service.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "org/vyrn_department_walk.h"
#include "org/vyrn_org_sql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace {

// Shared by the count and the page, so both see the same rows, and the aliases u, p and d are the
// ones the WHERE clause relies on. The left joins keep users without a profile or department. The
// department's status is not tested here: one that is not in force still supplies its code and
// name, while the walker gives it an empty path.
const QString kDirectoryJoin = QStringLiteral(
    " FROM app_user u LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id "
    "LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id");

}  // namespace

// Returns a flat list rather than nested nodes; a reader rebuilds the tree by matching
// parentDeptCode to deptCode. The rows are read in full first, then each gets its level from one
// walker.
QJsonObject VyrnOrgService::departmentTree(const AuthUser& caller, const QJsonObject& body, QString* err,
                                           int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveDirectoryScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    struct Row {
        QString departmentId, deptCode, parent, name, leaderUsername, leaderName, leaderRevision;
        int sortOrder = 0, status = 0;
        qint64 leaderId = 0, members = 0;
    };
    QList<Row> rows;
    {
        // Lives only inside this block, so the statement is finished before the walker runs its
        // own on the same connection.
        QSqlQuery q(db);
        // Departments with a status other than 0 and 9 are listed too, with their status in the
        // answer. The member count covers profiles of status 0 placed directly in the department.
        // Sorting by parent code keeps siblings together, but it is not a depth-first order: a
        // child need not follow its parent.
        if (!vyrn_org::run(
                q,
                QStringLiteral(
                    "SELECT d.department_id, d.dept_code, COALESCE(d.parent_dept_code, ''), d.name, d.sort_order, "
                    "COALESCE(d.leader_user_id, 0), COALESCE(u.username, ''), COALESCE(u.display_name, u.username, ''), "
                    "d.status, d.leader_revision, (SELECT COUNT(*) FROM user_org_profile p JOIN app_user au ON "
                    "au.id=p.user_id AND au.status!=9 WHERE p.tenant_id=d.tenant_id AND "
                    "p.department_id=d.department_id AND p.status=0) FROM org_department d LEFT JOIN app_user u ON "
                    "u.id=d.leader_user_id WHERE d.tenant_id=? AND d.status!=9 ORDER BY "
                    "COALESCE(d.parent_dept_code, ''), d.sort_order, d.name, d.dept_code"),
                {tenantId})) {
            refuse(err, status, QStringLiteral("department_query_failed:%1").arg(q.lastError().text()), 500);
            return QJsonObject();
        }
        while (q.next()) {
            Row r;
            r.departmentId = q.value(0).toString();
            r.deptCode = q.value(1).toString();
            r.parent = q.value(2).toString();
            r.name = q.value(3).toString();
            r.sortOrder = q.value(4).toInt();
            r.leaderId = q.value(5).toLongLong();
            r.leaderUsername = q.value(6).toString();
            r.leaderName = q.value(7).toString();
            r.status = q.value(8).toInt();
            // Kept as decimal text because many JSON readers hold numbers as doubles, which are
            // exact for whole numbers only up to 9007199254740992.
            r.leaderRevision = QString::number(q.value(9).toLongLong());
            r.members = q.value(10).toLongLong();
            rows.append(r);
        }
    }
    VyrnDepartmentWalker walker(db, tenantId);
    QJsonArray out;
    for (const Row& r : std::as_const(rows)) {
        // A root in force has level 1 and its child 2. The walker finds departments of status 0
        // only, so a listed department with another status, or one below such an ancestor, gets 0.
        const int level = walker.level(r.deptCode);
        // Without a leader the three leader fields are empty strings, not "0". Both
        // directUserCount and userCount carry the direct members; those of departments below are
        // not added in.
        out.append(QJsonObject{{QStringLiteral("id"), r.departmentId},
                               {QStringLiteral("departmentId"), r.departmentId},
                               {QStringLiteral("deptCode"), r.deptCode},
                               {QStringLiteral("parentDeptCode"), r.parent},
                               {QStringLiteral("name"), r.name},
                               {QStringLiteral("sortOrder"), r.sortOrder},
                               {QStringLiteral("leaderUserId"), r.leaderId > 0 ? QString::number(r.leaderId) : QString()},
                               {QStringLiteral("leaderUsername"), r.leaderId > 0 ? r.leaderUsername : QString()},
                               {QStringLiteral("leaderName"), r.leaderId > 0 ? r.leaderName : QString()},
                               {QStringLiteral("status"), r.status},
                               {QStringLiteral("directUserCount"), double(r.members)},
                               {QStringLiteral("userCount"), double(r.members)},
                               {QStringLiteral("leaderRevision"), r.leaderRevision},
                               {QStringLiteral("level"), level},
                               {QStringLiteral("directoryLevel"), level}});
    }
    return QJsonObject{{QStringLiteral("rows"), out}, {QStringLiteral("total"), double(out.size())}};
}

namespace {

// The WHERE clause of a directory search over active users of the tenant, with its bound values in order.
void directoryConditions(const QJsonObject& body, qint64 tenantId, const QString& departmentId, QString* where,
                         QVariantList* binds)
{
    // Placeholders are filled by position, so every condition must add its values in the same
    // order as its question marks. A search with a department and a keyword binds the tenant, the
    // department and six patterns, eight values in all.
    QStringList conditions{QStringLiteral("u.tenant_id=?"), QStringLiteral("u.status=0")};
    *binds = {tenantId};
    // A department narrows the search unless the scope is "global". Without a department the scope
    // has no effect, because there is nothing to filter by.
    const QString scope = jsonStringValue(body, QStringLiteral("scope"),
                                          departmentId.isEmpty() ? QStringLiteral("global") : QStringLiteral("department"));
    if (!departmentId.isEmpty() && scope != QLatin1String("global")) {
        // Matches the profile's own department only; users placed in departments below it are not
        // included.
        conditions << QStringLiteral("p.department_id=?");
        *binds << departmentId;
    }
    // A `kw` member that is present, even empty, wins over `keyword`.
    const QString kw = jsonStringValue(body, QStringLiteral("kw"), jsonStringValue(body, QStringLiteral("keyword"), QString()));
    if (!kw.isEmpty()) {
        conditions << QStringLiteral(
            "({ilike(COALESCE(u.username, ''), ?, '\\')} OR {ilike(COALESCE(u.display_name, ''), ?, '\\')} OR "
            "{ilike(COALESCE(u.email, ''), ?, '\\')} OR {ilike(COALESCE(u.mobile, ''), ?, '\\')} OR "
            "{ilike(COALESCE(d.name, ''), ?, '\\')} OR {ilike(COALESCE(p.title_name, ''), ?, '\\')})");
        const QString pattern = likeContainsPattern(kw);
        // One copy of the pattern for each of the six columns searched above; adding or removing a
        // column there means changing this count as well.
        for (int i = 0; i < 6; ++i)
            *binds << pattern;
    }
    *where = QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
}

bool countDirectoryUsers(const QSqlDatabase& db, const QString& where, const QVariantList& binds, qint64* total,
                         QString* err, int* status)
{
    QSqlQuery q(db);
    // COUNT(*) answers with a row holding 0 when nobody matches, so a missing row is treated as an
    // error just like a failed statement.
    if (!vyrn_org::run(q, QStringLiteral("SELECT COUNT(*)") + kDirectoryJoin + where, binds) || !q.next())
        return refuse(err, status, QStringLiteral("directory_count_failed:%1").arg(q.lastError().text()), 500);
    *total = q.value(0).toLongLong();
    return true;
}

// One listed user with its primary department and title.
struct DirectoryUserRow {
    // The sort order needs 64 bits because a user without one in the profile is sorted by user id
    // instead.
    qint64 id = 0, tenantId = 0, sortOrder = 0;
    QString username, name, role, roles, departmentId, deptCode, departmentName, titleId, titleName, email, mobile;
    int status = 0, userLevel = 0;
    bool auditor = false;
};

// Columns are read by position, so the indexes 0 to 16 must follow the outer SELECT list of
// readDirectoryPage. A column inserted in the middle there shifts every later field here.
DirectoryUserRow directoryUserRow(const QSqlQuery& q)
{
    DirectoryUserRow r;
    r.id = q.value(0).toLongLong();
    r.username = q.value(1).toString();
    r.name = q.value(2).toString();
    r.status = q.value(3).toInt();
    r.role = q.value(4).toString();
    r.roles = q.value(5).toString();
    // Whether the driver delivers EXISTS as a boolean or as a number, this conversion gives 0 or
    // 1.
    r.auditor = q.value(6).toLongLong() != 0;
    r.departmentId = q.value(7).toString();
    r.deptCode = q.value(8).toString();
    r.departmentName = q.value(9).toString();
    r.titleId = q.value(10).toString();
    r.titleName = q.value(11).toString();
    r.tenantId = q.value(12).toLongLong();
    r.userLevel = q.value(13).toInt();
    r.sortOrder = q.value(14).toLongLong();
    r.email = q.value(15).toString();
    r.mobile = q.value(16).toString();
    return r;
}

// The outer query repeats the sort because SQL does not promise that a subquery's order survives.
// The user id as last key settles ties, so users with equal sort order and name do not change
// places between pages.
bool readDirectoryPage(const QSqlDatabase& db, const QString& where, const QVariantList& binds, int pageIdx,
                       int pageRow, QList<DirectoryUserRow>* rows, QString* err, int* status)
{
    QVariantList pageBinds = binds;
    // Follows the search values because LIMIT and OFFSET come last in the statement. Pages count
    // from 0: page 3 with 50 rows skips 150. The product is taken in 64 bits, as page 50000 with
    // 50000 rows would give 2500000000, more than an int holds.
    pageBinds << pageRow << qint64(pageIdx) * qint64(pageRow);
    QSqlQuery q(db);
    if (!vyrn_org::run(
            q,
            // The page is cut first, so the role columns are worked out for its rows only, not for every
            // matching user before the sort.
            QStringLiteral(
                "SELECT pg.id, pg.username, pg.name, pg.status, pg.role, COALESCE((SELECT {group_concat(r.role_key)} "
                "FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0 WHERE ur.user_id=pg.id), ''), "
                "EXISTS(SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=pg.id AND "
                "r.status=0 AND r.role_key='auditor'), pg.department_id, pg.dept_code, pg.dept_name, pg.title_id, "
                "pg.title_name, pg.tenant_id, pg.user_level, pg.sort_key, pg.email, pg.mobile FROM (SELECT u.id AS "
                "id, u.username AS username, COALESCE(u.display_name, u.username) AS name, u.status AS status, "
                "COALESCE(u.role, '') AS role, COALESCE(p.department_id, '') AS department_id, "
                "COALESCE(d.dept_code, '') AS dept_code, COALESCE(d.name, '') AS dept_name, COALESCE(p.title_id, "
                "'') AS title_id, COALESCE(p.title_name, '') AS title_name, u.tenant_id AS tenant_id, "
                "COALESCE(p.user_level, 0) AS user_level, COALESCE(p.sort_order, u.id) AS sort_key, "
                "COALESCE(u.email, '') AS email, COALESCE(u.mobile, '') AS mobile") +
                kDirectoryJoin + where +
                QStringLiteral(" ORDER BY COALESCE(p.sort_order, u.id), u.username, u.id LIMIT ? OFFSET ?) pg "
                               "ORDER BY pg.sort_key, pg.username, pg.id"),
            pageBinds))
        return refuse(err, status, QStringLiteral("directory_query_failed:%1").arg(q.lastError().text()), 500);
    while (q.next())
        rows->append(directoryUserRow(q));
    // A page past the end is a success with no rows, not an error.
    return true;
}

// The listed user with its department path and the departments it leads.
QJsonObject directoryUserJson(const DirectoryUserRow& r, const QString& path, const QJsonArray& led)
{
    // Indexes the revisions by department id, so a reader can look one up without searching the
    // array of led departments.
    QJsonObject revisions;
    for (const QJsonValue& v : led) {
        const QJsonObject o = v.toObject();
        revisions.insert(o.value(QStringLiteral("departmentId")).toString(), o.value(QStringLiteral("leaderRevision")));
    }
    // Here userId holds the username, while the numeric key goes out as text under id. Several
    // values appear under two names, so a change to one must be made to its twin.
    return QJsonObject{
        {QStringLiteral("id"), QString::number(r.id)},
        {QStringLiteral("userId"), r.username},
        {QStringLiteral("username"), r.username},
        {QStringLiteral("name"), r.name},
        {QStringLiteral("displayName"), r.name},
        {QStringLiteral("status"), r.status},
        {QStringLiteral("role"), r.role},
        {QStringLiteral("roles"), r.roles},
        {QStringLiteral("approvalCapable"), r.auditor},
        {QStringLiteral("departmentId"), r.departmentId},
        {QStringLiteral("deptCode"), r.deptCode},
        {QStringLiteral("departmentName"), r.departmentName},
        {QStringLiteral("departmentPath"), path},
        {QStringLiteral("titleId"), r.titleId},
        {QStringLiteral("title"), r.titleName},
        {QStringLiteral("titleName"), r.titleName},
        {QStringLiteral("userLevel"), r.userLevel},
        {QStringLiteral("user_level"), r.userLevel},
        {QStringLiteral("sortOrder"), double(r.sortOrder)},
        {QStringLiteral("primaryDepartment"), QJsonObject{{QStringLiteral("departmentId"), r.departmentId},
                                                          {QStringLiteral("deptCode"), r.deptCode},
                                                          {QStringLiteral("name"), r.departmentName},
                                                          {QStringLiteral("departmentPath"), path}}},
        {QStringLiteral("responsibleDepartments"), led},
        {QStringLiteral("leaderRevisionByDepartment"), revisions},
        {QStringLiteral("departmentLeader"), !led.isEmpty()},
        {QStringLiteral("email"), r.email},
        {QStringLiteral("mobile"), r.mobile}};
}

}  // namespace

// Checks scope and paging before any search, then counts, reads one page and completes each row
// with its path and led departments. An error at any step gives an empty object, never a partial
// page.
QJsonObject VyrnOrgService::directoryUserSrh(const AuthUser& caller, const QJsonObject& body, QString* err,
                                             int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveDirectoryScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    QString pageErr;
    const int pageIdx = readOrgPageIdx(body, &pageErr);
    const int pageRow = readOrgPageRow(body, &pageErr);
    // Both readers report into the same string, so this one test covers the page index and the
    // page size.
    if (!pageErr.isEmpty()) {
        refuse(err, status, pageErr, 400);
        return QJsonObject();
    }
    const QString code =
        jsonStringValue(body, QStringLiteral("deptCode"), jsonStringValue(body, QStringLiteral("dept_code"), QString()));
    // The code is looked up whenever it is not empty, even if departmentId is given too, because
    // C++ evaluates the fallback argument before the call.
    const QString departmentId =
        jsonStringValue(body, QStringLiteral("departmentId"), code.isEmpty() ? QString() : departmentIdForCode(code));
    QString where;
    QVariantList binds;
    directoryConditions(body, tenantId, departmentId, &where, &binds);
    qint64 total = 0;
    QList<DirectoryUserRow> rows;
    // The page is read only if the count succeeded, so err keeps the first failure.
    if (!countDirectoryUsers(db, where, binds, &total, err, status) ||
        !readDirectoryPage(db, where, binds, pageIdx, pageRow, &rows, err, status))
        return QJsonObject();

    // Paths repeat across rows (same department, same ancestors); the walker reads each department once. Every
    // listed row has the resolved tenant, so one walker serves the page.
    VyrnDepartmentWalker walker(db, tenantId);
    QJsonArray out;
    for (const DirectoryUserRow& r : std::as_const(rows)) {
        QString leadErr;
        // Runs one statement per listed user, besides those for departments the walker has not met
        // yet. The local error string separates a failed read from a user who leads nothing, since
        // both can come with an empty array.
        const QJsonArray led = walker.leaderships(r.id, &leadErr);
        if (!leadErr.isEmpty()) {
            refuse(err, status, leadErr, 500);
            return QJsonObject();
        }
        // The walker remembers departments by code alone, under its own tenant. A row of another
        // tenant must not go through it, as the same code could stand for a different department
        // there.
        const QString path = r.tenantId == tenantId ? walker.path(r.deptCode) : departmentPath(db, r.tenantId, r.deptCode);
        out.append(directoryUserJson(r, path, led));
    }
    // The total is capped at 2147483647 before narrowing to int, so a larger count cannot wrap to
    // a wrong or negative number.
    return makePageInfo(int(std::min<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow, out);
}

QJsonObject VyrnOrgService::directoryExport(const AuthUser& caller, const QJsonObject& body, QString* err,
                                            int* status) const
{
    QString corpId;
    qint64 tenantId = 0;
    // Serves as a gate for the export: the tenant found here is not passed on, and
    // directoryUserSrh resolves its own scope from the body.
    if (!resolveManageScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    // Works on a copy, since the body is const, and overwrites any paging the caller sent while
    // keeping the search members. With 1200 matches the export lists the first 500 in directory
    // order, with 1200 as the total.
    QJsonObject page = body;
    page.insert(QStringLiteral("pageIdx"), 0);
    page.insert(QStringLiteral("pageRow"), 500);
    return directoryUserSrh(caller, page, err, status);
}
