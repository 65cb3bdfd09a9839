// The read side of user administration: the "user:manage" check shared by list, create and delete, the paged and
// filtered user list, and the user row that the list, create and update answer with.
#include "admin/vyrn_admin_service.h"

#include "admin/vyrn_admin_support.h"
#include "admin/vyrn_user_profile.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "org/vyrn_ip_whitelist.h"
#include "org/vyrn_permission.h"
#include "org/vyrn_user_list_filter.h"
#include "storage/vyrn_account_storage.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>

namespace {

// The joins every user row is read through; a deleted department still shows its name.
const char kUserRowFrom[] =
    " FROM app_user u LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id "
    "LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id ";

// The role keys of u, comma-joined in the order the database gives them.
const char kRoleKeys[] =
    "COALESCE((SELECT {group_concat(r.role_key)} FROM user_role ur JOIN role r ON r.id=ur.role_id "
    "WHERE ur.user_id=u.id), '')";

// The columns 0..12 of a user row query: user name, e-mail, display name (or user name), role, status, mobile, role
// keys, department id, department code, department name, title id, title name, user level.
struct UserColumns {
    // userColumns fills this struct by position, so the order of the members is part of the
    // contract. Two neighbouring strings that are swapped would still compile and would mix up the
    // fields in the answer.
    QString username, email, name, role, mobile, roleKeys, departmentId, deptCode, departmentName, titleId, title;
    int status = 0;
    int level = 0;
};

// Needs a query that stands on a row and selects the thirteen shared columns first. Further
// columns may follow from 13 on, and the two callers use them differently.
UserColumns userColumns(const QSqlQuery& q)
{
    // The initialisers follow the struct, not the query: all strings come first, so column 4, the
    // status, is left out of the run and appears after column 11.
    return UserColumns{q.value(0).toString(), q.value(1).toString(),  q.value(2).toString(),  q.value(3).toString(),
                       q.value(5).toString(), q.value(6).toString(),  q.value(7).toString(),  q.value(8).toString(),
                       q.value(9).toString(), q.value(10).toString(), q.value(11).toString(), q.value(4).toInt(),
                       q.value(12).toInt()};
}

// The members both the list and a single row carry.
QJsonObject rowMembers(const UserColumns& c, qint64 databaseId, const QString& departmentPath)
{
    QJsonArray roles;
    // "admin,ops" becomes two entries. SkipEmptyParts makes a user without roles, whose column is
    // '', an empty array and not an array with one empty string.
    for (const QString& key : c.roleKeys.split(QLatin1Char(','), Qt::SkipEmptyParts))
        roles.append(key);
    // Several values go out under more than one name, such as mobile and phone or title and
    // titleName. A change to one of them has to be made to its twin too.
    return QJsonObject{
        {QStringLiteral("id"), c.username},
        {QStringLiteral("userId"), c.username},
        {QStringLiteral("username"), c.username},
        {QStringLiteral("databaseId"), QString::number(databaseId)},
        {QStringLiteral("email"), c.email},
        {QStringLiteral("name"), c.name},
        {QStringLiteral("role"), c.role},
        {QStringLiteral("status"), c.status},
        {QStringLiteral("mobile"), c.mobile},
        {QStringLiteral("phone"), c.mobile},
        {QStringLiteral("roles"), roles},
        {QStringLiteral("departmentId"), c.departmentId},
        {QStringLiteral("deptCode"), c.deptCode},
        {QStringLiteral("departmentName"), c.departmentName},
        {QStringLiteral("departmentPath"), departmentPath},
        {QStringLiteral("titleId"), c.titleId},
        {QStringLiteral("title"), c.title},
        {QStringLiteral("titleName"), c.title},
        {QStringLiteral("userLevel"), c.level},
        {QStringLiteral("user_level"), c.level},
    };
}

// Both pointers refer to string literals, so the struct can be returned and copied freely.
struct EffectiveStatus {
    const char* key;
    const char* label;
};

// Reduces the stored status, the lock and the policy's validity to one state. The order of the
// tests is the precedence: a deleted user who is also locked reads "deleted", and a locked one
// whose account has run out reads "locked".
EffectiveStatus effectiveStatus(int status, qint64 lockedUntil, qint64 createdAt, qint64 validDays, qint64 now)
{
    if (status == 9)
        return {"deleted", "已删除"};
    // Every stored status other than 0 and 9 counts as disabled.
    if (status != 0)
        return {"disabled", "停用"};
    // The lock ends at lockedUntil itself: with 2000 stored, 1999 is locked and 2000 is not. A
    // stored 0 means no lock.
    if (now < lockedUntil)
        return {"locked", "锁定"};
    // The days are turned into seconds. An account created at 1000000 with 30 valid days ends at
    // 1000000 + 2592000 = 3592000 and is expired from that second on. A validity of 0 or an
    // unknown creation time means no expiry.
    if (validDays > 0 && createdAt > 0 && createdAt + validDays * 86400 <= now)
        return {"expired", "已过期"};
    return {"active", "启用"};
}

// The whitelist and the storage status of one account; the first failure's code, with 500.
bool readWhitelistAndStorage(QSqlDatabase db, VyrnAccountStorageService& storage, qint64 tenantId,
                             const QString& corpId, qint64 userId, const QString& username, QJsonArray* whitelist,
                             QJsonObject* quota, QString* err, int* status)
{
    // Shared by both steps. The first returns on any text in it, so the second starts with it
    // empty.
    QString stepErr;
    *whitelist = loadUserIpWhitelists(db, tenantId, corpId, userId, username, &stepErr);
    if (!stepErr.isEmpty())
        return adminRefuse(err, status, stepErr, 500);
    *quota = storage.userQuotaStatus(tenantId, userId, &stepErr);
    // An empty quota object counts as a failure even when no code came with it, and then gets a
    // code of its own, so a caller that sees true has a filled object.
    if (!stepErr.isEmpty() || quota->isEmpty())
        return adminRefuse(err, status,
                           stepErr.isEmpty() ? QStringLiteral("account_quota_status_query_failed:") : stepErr, 500);
    return true;
}

}  // namespace

bool VyrnAdminService::requireUserManageForCorp(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                                QString* err, int* status)
{
    // Comes first because it sets corpId, which callers go on to use after this method returns
    // true.
    if (!resolveCorpId(caller, body, corpId, err, status))
        return false;
    QString permissionErr;
    // A false answer may mean a missing permission or a check that could not be made. The second
    // brings its own code, which is passed on, but both refuse with 403.
    if (!VyrnPermissionService(config_, db_).hasPermission(caller, QStringLiteral("user:manage"), &permissionErr))
        return adminRefuse(err, status,
                           permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
    return true;
}

// Answers one page of users. The order is fixed: permission, tenant, reconciliation of the storage
// figures, then the reads under the snapshot. Each page row is completed by lookups of its own,
// and a failure in one of them fails the whole request.
QJsonObject VyrnAdminService::userSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    if (!requireUserManageForCorp(caller, body, &corpId, err, status))
        return QJsonObject();
    qint64 tenantId = 0;
    if (!resolveTenantId(db_, config_, caller, corpId, &tenantId, err, status))
        return QJsonObject();

    VyrnAccountStorageService storage(config_, db_);
    QString stepErr;
    // Runs before the quota status of each listed user is read through the same storage object. A
    // failure ends the request with 500 before any user is read.
    if (!storage.reconcileTenant(tenantId, &stepErr))
        return adminFail(err, status, stepErr, 500);
    // Every read below shares one read snapshot: the policy, the count, the page and the rows' lookups see one
    // state and take the database's read lock once. The reconciliation has written what it writes by now.
    VyrnReadSnapshot snapshot(db_);

    // Both page readers report into stepErr, which is tested once after the second.
    const int pageIdx = adminPageIdx(body, &stepErr);
    const int pageRow = adminPageRow(body, &stepErr);
    if (!stepErr.isEmpty())
        return adminFail(err, status, stepErr, 400);

    // Stays 0 for a tenant without a policy row, which effectiveStatus takes as no expiry.
    qint64 validDays = 0;
    {
        VyrnStatement q(db_, QStringLiteral("SELECT COALESCE(account_valid_days, 0) FROM account_policy "
                                            "WHERE tenant_id=? AND corp_id=?"));
        q->addBindValue(tenantId);
        q->addBindValue(corpId);
        if (q.isPrepared() && q->exec() && q->next())
            validDays = q->value(0).toLongLong();
    }

    VyrnUserFilter filter;
    if (!parseUserFilter(body, &filter, &stepErr))
        return adminFail(err, status, stepErr, 400);
    QString where;
    QVariantList binds;
    // Produces the WHERE text together with the values for its placeholders. Both the count and
    // the page use the pair, so the total belongs to the same filter as the rows.
    appendUserFilterSql(tenantId, filter, &where, &binds);

    int total = 0;
    {
        // The joined tables are unique per user and department, so they cannot change the count; they are left
        // out unless the filter reads them.
        const bool joined = filter.scope == QLatin1String("department") || !filter.keyword.isEmpty();
        // Either FROM clause names the user table u, so the same WHERE text fits both.
        VyrnStatement q(db_, QStringLiteral("SELECT COUNT(*)") +
                                 (joined ? QLatin1String(kUserRowFrom) : QLatin1String(" FROM app_user u ")) +
                                 QStringLiteral("WHERE ") + where);
        for (const QVariant& v : std::as_const(binds))
            q->addBindValue(v);
        if (!q.isPrepared() || !q->exec() || !q->next())
            return adminFail(err, status, QStringLiteral("user_count_failed:%1").arg(q->lastError().text()), 500);
        total = q->value(0).toInt();
    }

    // One clock value for the whole page, so two users with the same lock time cannot come out in
    // different states.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Paths repeat across a page (users share departments): each is walked once per request.
    QHash<QString, QString> paths;
    // Holds paths by reference, so it must not outlive this call.
    auto pathOf = [this, &paths](qint64 rowTenant, const QString& code) {
        // The line break keeps tenant and code apart. Without it tenant 1 with code "23" and
        // tenant 12 with code "3" would both give "123" and share a path.
        const QString key = QString::number(rowTenant) + QLatin1Char('\n') + code;
        auto it = paths.constFind(key);
        if (it != paths.constEnd())
            return it.value();
        const QString path = userDepartmentPath(db_, rowTenant, code);
        paths.insert(key, path);
        return path;
    };

    QJsonArray rows;
    {
        // Columns 0 to 12 must match userColumns. After them come created_at 13, last_login_at 14,
        // locked_until 15, failed_login_count 16, tenant_id 17 and id 18, which the page loop
        // reads by number.
        const QString sql =
            QStringLiteral("SELECT u.username, COALESCE(u.email, ''), COALESCE(u.display_name, u.username), u.role, "
                           "u.status, COALESCE(u.mobile, ''), ") +
            QLatin1String(kRoleKeys) +
            QStringLiteral(", COALESCE(p.department_id, ''), COALESCE(d.dept_code, ''), COALESCE(d.name, ''), "
                           "COALESCE(p.title_id, ''), COALESCE(p.title_name, ''), COALESCE(p.user_level, 0), "
                           "u.created_at, COALESCE(u.last_login_at, 0), COALESCE(u.locked_until, 0), "
                           "COALESCE(u.failed_login_count, 0), u.tenant_id, u.id") +
            QLatin1String(kUserRowFrom) + QStringLiteral("WHERE ") + where +
            QStringLiteral(" ORDER BY COALESCE(p.sort_order, u.id), u.username ASC LIMIT ? OFFSET ?");
        VyrnStatement st(db_, sql);
        // A reference to the query inside st, so it is valid as long as st is.
        QSqlQuery& q = st.query();
        // The filter's values go first because its placeholders stand before LIMIT and OFFSET in
        // the text.
        for (const QVariant& v : std::as_const(binds))
            q.addBindValue(v);
        q.addBindValue(pageRow);
        // The index starts at 0: page 3 with 20 rows skips 60. The product is computed in 64 bits
        // so that a large index cannot overflow an int.
        q.addBindValue(qint64(pageIdx) * pageRow);
        if (!st.isPrepared() || !q.exec())
            return adminFail(err, status, QStringLiteral("user_query_failed:%1").arg(q.lastError().text()), 500);
        // The page is read whole first: the per-row lookups below run their own statements on this connection.
        struct PageRow {
            UserColumns columns;
            qint64 createdAt, lastLogin, lockedUntil;
            int failed;
            qint64 tenantId, userId;
        };
        QList<PageRow> page;
        // LIMIT caps the result at pageRow, so the list does not have to grow while it is filled.
        page.reserve(pageRow);
        // Filled by position, in the member order of PageRow.
        while (q.next())
            page.append({userColumns(q), q.value(13).toLongLong(), q.value(14).toLongLong(), q.value(15).toLongLong(),
                         q.value(16).toInt(), q.value(17).toLongLong(), q.value(18).toLongLong()});
        // Releases the cursor before the lookups run on the same connection; the rows live on in
        // page.
        q.finish();
        for (const PageRow& r : std::as_const(page)) {
            QJsonArray whitelist;
            QJsonObject quota;
            if (!readWhitelistAndStorage(db_, storage, r.tenantId, corpId, r.userId, r.columns.username, &whitelist,
                                         &quota, err, status))
                return QJsonObject();
            // The path comes from the cache: twenty users in one department cost one walk, not
            // twenty.
            QJsonObject row = rowMembers(r.columns, r.userId, pathOf(r.tenantId, r.columns.deptCode));
            // The times go out under a camel-case and an underscore name with the same value, in
            // seconds since the epoch.
            row.insert(QStringLiteral("createdAt"), r.createdAt);
            row.insert(QStringLiteral("created_at"), r.createdAt);
            row.insert(QStringLiteral("lastLoginAt"), r.lastLogin);
            row.insert(QStringLiteral("last_login_at"), r.lastLogin);
            row.insert(QStringLiteral("lockedUntil"), r.lockedUntil);
            row.insert(QStringLiteral("locked_until"), r.lockedUntil);
            row.insert(QStringLiteral("failedLoginCount"), r.failed);
            // Computed for the answer and not stored: "status" still shows the database value next
            // to it, so a locked user has status 0 and effectiveStatus "locked".
            const EffectiveStatus eff = effectiveStatus(r.columns.status, r.lockedUntil, r.createdAt, validDays, now);
            row.insert(QStringLiteral("effectiveStatus"), QLatin1String(eff.key));
            // The label holds Chinese text in UTF-8 and needs fromUtf8, whereas the key is plain
            // ASCII and can go through QLatin1String.
            row.insert(QStringLiteral("statusLabel"), QString::fromUtf8(eff.label));
            row.insert(QStringLiteral("ipWhitelist"), whitelist);
            row.insert(QStringLiteral("accountStorage"), quota);
            // Gives the leadership lookup the same path cache, bound to the tenant of this row.
            const auto leaderPath = [&pathOf, &r](const QString& code) { return pathOf(r.tenantId, code); };
            if (!attachDepartmentLeadership(db_, r.tenantId, r.userId, row, err, status, leaderPath))
                return QJsonObject();
            rows.append(row);
        }
    }
    // The pointer may be null, hence the test. It is written last, after every step that could
    // refuse.
    if (status)
        *status = 200;
    // The total counts all users that match the filter, not just the rows of this page.
    return makePageInfo(total, pageIdx, pageRow, rows);
}

// Builds the row of one user from the database id. It makes no permission check, so callers have
// to do that first. The row shares its basic members with the list but carries neither the times
// nor the effective status.
QJsonObject VyrnAdminService::userRow(qint64 userId, QString* err, int* status)
{
    // These three outlive the block, which ends the statement before the later lookups run.
    QJsonObject row;
    qint64 tenantId = 0;
    QString corpId;
    {
        VyrnStatement q(db_, QStringLiteral("SELECT u.username, COALESCE(u.email, ''), "
                                            "COALESCE(u.display_name, u.username), u.role, u.status, "
                                            "COALESCE(u.mobile, ''), ") +
                                 QLatin1String(kRoleKeys) +
                                 QStringLiteral(", COALESCE(p.department_id, ''), COALESCE(d.dept_code, ''), "
                                                "COALESCE(d.name, ''), COALESCE(p.title_id, ''), "
                                                "COALESCE(p.title_name, ''), COALESCE(p.user_level, 0), "
                                                "u.tenant_id, u.corp_id") +
                                 QLatin1String(kUserRowFrom) + QStringLiteral("WHERE u.id=?"));
        q->addBindValue(userId);
        if (!q.isPrepared() || !q->exec())
            return adminFail(err, status, QStringLiteral("user_row_failed:%1").arg(q->lastError().text()), 500);
        // The id is expected to exist, so a missing row is reported as a server error with 500 and
        // not as 404.
        if (!q->next())
            return adminFail(err, status, QStringLiteral("user_row_failed:"), 500);
        // Tenant and corp are taken from the user's own row, since the method gets no more than an
        // id. Here columns 13 and 14 carry them, whereas the list query has other columns in those
        // places.
        tenantId = q->value(13).toLongLong();
        corpId = q->value(14).toString();
        // Column 8 is the department code, the value the path is looked up by. There is no cache
        // here, as one row needs one path.
        row = rowMembers(userColumns(q.query()), userId, userDepartmentPath(db_, tenantId, q->value(8).toString()));
    }
    // Adds to the row that was just built, so it has to follow rowMembers.
    if (!attachDepartmentLeadership(db_, tenantId, userId, row, err, status))
        return QJsonObject();
    VyrnAccountStorageService storage(config_, db_);
    QJsonArray whitelist;
    QJsonObject quota;
    // The user name is read back from the finished row, because the query that delivered it is
    // gone by now.
    if (!readWhitelistAndStorage(db_, storage, tenantId, corpId, userId,
                                 row.value(QLatin1String("username")).toString(), &whitelist, &quota, err, status))
        return QJsonObject();
    row.insert(QStringLiteral("ipWhitelist"), whitelist);
    row.insert(QStringLiteral("accountStorage"), quota);
    return row;
}
