// Replacing a user's role set: how the target user and each role reference are resolved, and what is refused.
#include "core/vyrn_common.h"
#include "org/vyrn_permission.h"
#include "support/org_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace {

using zulvas_test::OrgDbTest;

// Runs userRoleSet of the permission service against a seeded database and checks both its reply
// and the rows left in user_role. The fixture seeds two tenants, an administrator, a manager whose
// power comes from an assigned role, an ordinary user and a deleted one. A test sends a JSON body
// through set() and reads the stored roles back with its own query, not through the service. Steps
// within a test share the same rows, so later expectations rest on earlier calls.
class UserRolesTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        other = seed.tenant(QStringLiteral("C2"));
        adminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        bobId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("bob"));
        managerId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("mgr"));
        // Status 9 marks a deleted user. The row still exists, which the lookup by id relies on
        // later.
        goneId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("gone"), QStringLiteral("user"), 9);
        // carol exists only in the other tenant, so naming her from C1 has to end as
        // user_not_found.
        seed.user(other, QStringLiteral("C2"), QStringLiteral("carol"));
        managers = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("managers"), {QStringLiteral("user:manage")});
        seed.assign(managerId, managers);
        // A fatal failure in SetUp keeps the test body from running on half-seeded data.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // Builds the acting user by hand, without reading the database. The role text given here is
    // separate from the rows in user_role: the manager acts as a plain "user" and draws the right
    // to manage users from the assigned role.
    AuthUser caller(qint64 id, const char* role) const
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = tenant;
        u.corpId = QStringLiteral("C1");
        u.role = QString::fromLatin1(role);
        return u;
    }
    struct Result {
        QJsonObject reply;
        QString err;
        int status = 0;
    };
    // A new service object is made for each call, so nothing held in it can carry over. Text that
    // is not valid JSON would arrive as an empty object, so a typing mistake in a body shows up as
    // missing_user_id.
    Result set(const QString& body, const AuthUser& who)
    {
        Result r;
        r.reply = VyrnPermissionService(config, db()).userRoleSet(who, QJsonDocument::fromJson(body.toUtf8()).object(),
                                                                  &r.err, &r.status);
        return r;
    }
    Result set(const QString& body) { return set(body, caller(adminId, "admin")); }
    // Rows come back in ascending role id, so expected lists must be written in that order too.
    QList<qint64> rolesOf(qint64 user)
    {
        QList<qint64> out;
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT role_id FROM user_role WHERE user_id=? ORDER BY role_id"));
        q.addBindValue(user);
        q.exec();
        while (q.next())
            out << q.value(0).toLongLong();
        return out;
    }

    qint64 tenant = 0, other = 0, adminId = 0, bobId = 0, managerId = 0, goneId = 0, managers = 0;
};

// A JSON list body of n distinct role names.
QString manyNames(int n)
{
    // The brackets are left out so that the names can follow another item in an array: n = 2 gives
    // "r0","r1".
    QStringList names;
    for (int i = 0; i < n; ++i)
        names << QStringLiteral("\"r%1\"").arg(i);
    return names.join(QLatin1Char(','));
}

TEST_F(UserRolesTest, RefusalsLeaveTheSetAsItWas)
{
    const qint64 userRole = seed.builtinRole(QStringLiteral("user"));
    // The role belongs to the caller's own tenant, so its refusal has to come from the final
    // argument and not from a tenant mismatch.
    const qint64 disabled = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("off"), {}, 1);
    const qint64 foreign = seed.tenantRole(other, QStringLiteral("C2"), QStringLiteral("theirs"), {});
    // A tenant role that carries the key of a built-in one. While it exists the key resolves and
    // the request ends as forbidden. Once it is deleted below, the same request ends as
    // role_not_found, so the key never reaches the built-in role.
    const qint64 fakeAdmin = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("system_admin"), {});
    // bob starts with one role, so a refusal that had already cleared or partly replaced his set
    // would be noticed.
    seed.assign(bobId, userRole);
    // asManager picks who makes the call. A role of another tenant is forbidden when given by id
    // but not found when given by key, because its key is not visible from this tenant. The last
    // row holds 1 + 1000 = 1001 references.
    struct Case {
        QString body;
        bool asManager;
        int status;
        const char* err;
    } cases[] = {
        {QStringLiteral("{}"), false, 400, "missing_user_id"},
        {QStringLiteral(R"({"userId":"999"})"), false, 404, "user_not_found"},
        {QStringLiteral(R"({"username":"carol"})"), false, 404, "user_not_found"},
        {QStringLiteral(R"({"userId":%1,"roles":["managers"]})").arg(adminId), true, 403, "role_scope_forbidden"},
        {QStringLiteral(R"({"userId":%1,"roles":[%2]})").arg(bobId).arg(disabled), false, 403, "role_scope_forbidden"},
        {QStringLiteral(R"({"userId":%1,"roleIds":"%2"})").arg(bobId).arg(foreign), false, 403, "role_scope_forbidden"},
        {QStringLiteral(R"({"userId":%1,"roleKeys":"theirs"})").arg(bobId), false, 404, "role_not_found"},
        {QStringLiteral(R"({"userId":%1,"roles":["system_admin"]})").arg(bobId), false, 403, "role_scope_forbidden"},
        {QStringLiteral(R"({"userId":%1,"roles":[%2]})").arg(bobId).arg(seed.builtinRole("system_admin")), false, 403,
         "role_scope_forbidden"},
        {QStringLiteral(R"({"userId":%1,"roles":["managers","nope"]})").arg(bobId), false, 404, "role_not_found"},
        // Refused before the first reference is looked up, though "managers" would resolve.
        {QStringLiteral(R"({"userId":%1,"roles":["managers",%2]})").arg(bobId).arg(manyNames(1000)), false, 400,
         "too_many_role_references"},
    };
    for (const Case& c : cases) {
        const Result r = set(c.body, c.asManager ? caller(managerId, "user") : caller(adminId, "admin"));
        EXPECT_EQ(r.status, c.status) << c.body.toStdString();
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body.toStdString();
    }
    // One check after the loop covers the rows aimed at bob, including the one where "managers"
    // resolves and only "nope" fails: a request is applied as a whole or not at all.
    EXPECT_EQ(rolesOf(bobId), QList<qint64>{userRole});
    Q_UNUSED(fakeAdmin);
    // Without a tenant "system_admin" role the key finds nothing to assign.
    seed.exec(QStringLiteral("DELETE FROM role WHERE scope='tenant' AND role_key='system_admin'"));
    EXPECT_EQ(set(QStringLiteral(R"({"userId":%1,"roles":["system_admin"]})").arg(bobId)).err,
              QStringLiteral("role_not_found"));
}

TEST_F(UserRolesTest, ReferencesResolveToOneAssignmentEach)
{
    const qint64 userRole = seed.builtinRole(QStringLiteral("user"));
    // arg() replaces both places of %2, so the same role is named four times: by key, by number,
    // by an id in a string and by a key with blanks around it. Just one row may result.
    Result r = set(QStringLiteral(R"({"userId":%1,"roles":["user",%2],"roleIds":"%2","roleKeys":[" user "]})")
                       .arg(bobId)
                       .arg(userRole));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(rolesOf(bobId), QList<qint64>{userRole});
    EXPECT_EQ(r.reply.value("userId").toString(), QString::number(bobId));
    EXPECT_EQ(r.reply.value("name").toString(), QStringLiteral("bob")) << "no display name: the user name";
    EXPECT_EQ(r.reply.value("email").toString(), QString());

    // A tenant role with the key "user" is taken over the built-in one; the built-in stays reachable by id.
    const qint64 tenantUser = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("user"), {});
    // A userId that is not a number is taken as a user name, and roles may be a single string
    // instead of an array.
    r = set(QStringLiteral(R"({"userId":"bob","roles":"user"})"));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(rolesOf(bobId), QList<qint64>{tenantUser});
    // The new set replaces the old one, so the tenant's "user" role from the step before must be
    // gone.
    r = set(QStringLiteral(R"({"username":"bob","roles":[%1,"managers"]})").arg(userRole));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(rolesOf(bobId), (QList<qint64>{userRole, managers}));
    const QJsonArray roles = r.reply.value("roles").toArray();
    ASSERT_EQ(roles.size(), 2);
    EXPECT_EQ(roles.at(0).toObject().value("roleKey").toString(), QStringLiteral("managers")) << "ordered by key";

    // A numeric id wins over the user name; deleted users are still found.
    r = set(QStringLiteral(R"({"id":%1,"username":"bob","roles":[]})").arg(goneId));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.reply.value("username").toString(), QStringLiteral("gone"));
    EXPECT_EQ(r.reply.value("status").toInt(), 9);
    // The body also named bob, so his two roles still being there shows that only the deleted user
    // was changed.
    EXPECT_EQ(rolesOf(bobId).size(), 2);

    // No role member at all empties the set.
    r = set(QStringLiteral(R"({"userId":%1})").arg(bobId));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_TRUE(r.reply.value("roles").toArray().isEmpty());
    EXPECT_TRUE(rolesOf(bobId).isEmpty());

    // A manager who is not an administrator may still change ordinary users, but not make them approvers.
    r = set(QStringLiteral(R"({"userId":%1,"roles":["user"]})").arg(bobId), caller(managerId, "user"));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(rolesOf(bobId), QList<qint64>{tenantUser});
    r = set(QStringLiteral(R"({"userId":%1,"roles":["auditor"]})").arg(bobId), caller(managerId, "user"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("approver_power_not_held"));
    // The refused request must leave the role from the previous step in place.
    EXPECT_EQ(rolesOf(bobId), QList<qint64>{tenantUser});
}

}  // namespace
