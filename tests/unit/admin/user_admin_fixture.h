// A single-tenant node's one tenant with its administrator "ta", a user manager "mgr" (a tenant role holding "user:manage"), a plain user
// "plain" and a department chain D01 > D02 > D03, for the user-administration operations.
#pragma once

#include "admin_fixture.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>

namespace admin_test {

// Seeds one tenant with three accounts and three nested departments, and gives the user tests
// short calls for creating, changing, deleting and listing accounts. The calls turn a JSON body
// and a caller into a run of the matching service operation; the forms without a caller act as the
// tenant's administrator. The remaining helpers go to the database directly, so a test can compare
// an answer with what was really stored. The ids set during set-up are used by the caller helpers,
// so those are meaningful after it has run.
class UserAdminTest : public AdminDbTest {
protected:
    void SetUp() override
    {
        AdminDbTest::SetUp();
        // A single-tenant node: tenant callers act on the configured corp without naming it.
        config.tenant.mode = QStringLiteral("single");
        tenant = seed.tenant(corp);
        adminId = seed.user(tenant, corp, QStringLiteral("ta"), QStringLiteral("admin"));
        managerId = seed.user(tenant, corp, QStringLiteral("mgr"));
        plainId = seed.user(tenant, corp, QStringLiteral("plain"));
        // The manager's right comes from this tenant role alone; the account itself is an ordinary
        // user, like "plain".
        seed.assign(managerId, seed.tenantRole(tenant, corp, QStringLiteral("usermgr"), {QStringLiteral("user:manage")}));
        seed.department(tenant, corp, QStringLiteral("D01"), QStringLiteral("Head"));
        seed.department(tenant, corp, QStringLiteral("D02"), QStringLiteral("Ops"), QStringLiteral("D01"));
        seed.department(tenant, corp, QStringLiteral("D03"), QStringLiteral("Desk"), QStringLiteral("D02"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // Builds the caller in memory without looking at the database. The role text must therefore
    // suit the seeded account, as "admin" does for "ta"; the default is an ordinary user.
    AuthUser caller(qint64 id, const char* name, const char* role = "user") const
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = tenant;
        u.corpId = corp;
        u.username = QLatin1String(name);
        u.role = QLatin1String(role);
        return u;
    }
    AuthUser admin() const { return caller(adminId, "ta", "admin"); }
    AuthUser manager() const { return caller(managerId, "mgr"); }
    AuthUser plain() const { return caller(plainId, "plain"); }

    Result create(const QJsonObject& body, const AuthUser& who) { return run(&VyrnAdminService::userAdd, who, body); }
    Result create(const char* body) { return create(json(body), admin()); }
    Result update(const QJsonObject& body, const AuthUser& who) { return run(&VyrnAdminService::userMod, who, body); }
    Result update(const char* body) { return update(json(body), admin()); }
    Result remove(const char* body, const AuthUser& who) { return run(&VyrnAdminService::userDel, who, json(body)); }
    Result list(const char* body) { return run(&VyrnAdminService::userSrh, admin(), json(body)); }

    qint64 idOf(const QString& name)
    {
        return scalar(QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=?"), {tenant, name})
            .toLongLong();
    }
    // A null value turns into 0, which is also the status of a normal account, so 0 by itself does
    // not prove that the row exists. A deleted account has 9.
    int statusOf(const QString& name)
    {
        return scalar(QStringLiteral("SELECT status FROM app_user WHERE tenant_id=? AND username=?"), {tenant, name})
            .toInt();
    }
    // The three tables an account spans, as one figure that any leftover row changes.
    QString footprint()
    {
        // The counts are not limited to the tenant. A creation that stopped after its first insert
        // would turn, say, "4/4/1" into "5/4/1".
        return QStringLiteral("%1/%2/%3")
            .arg(count(QStringLiteral("SELECT COUNT(*) FROM app_user")))
            .arg(count(QStringLiteral("SELECT COUNT(*) FROM user_role")))
            .arg(count(QStringLiteral("SELECT COUNT(*) FROM user_org_profile")));
    }
    // For comparing members whose order is not fixed. Duplicates are kept, so a role listed twice
    // still fails the comparison.
    static QStringList sortedTexts(const QJsonValue& array)
    {
        QStringList out;
        for (const QJsonValue& v : array.toArray())
            out << v.toString();
        std::sort(out.begin(), out.end());
        return out;
    }
    // Makes `userId` the leader of the department with this code, at this revision.
    void lead(const char* code, qint64 userId, qint64 revision = 3)
    {
        // The code is matched within the tenant. An unknown code changes no row and is not
        // reported here.
        scalar(QStringLiteral("UPDATE org_department SET leader_user_id=?, leader_revision=? WHERE tenant_id=? AND "
                              "dept_code=?"),
               {userId, revision, tenant, QLatin1String(code)});
    }
    // Returned as a variant so that a department without a leader, stored as NULL, stays distinct
    // from one whose leader id is 0.
    QVariant leaderOf(const char* code)
    {
        return scalar(QStringLiteral("SELECT leader_user_id FROM org_department WHERE tenant_id=? AND dept_code=?"),
                      {tenant, QLatin1String(code)});
    }

    const QString corp = QStringLiteral("corp-a");
    qint64 tenant = 0;
    qint64 adminId = 0;
    qint64 managerId = 0;
    qint64 plainId = 0;
};

}  // namespace admin_test
