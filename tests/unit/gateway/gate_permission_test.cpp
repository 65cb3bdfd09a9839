// The permission check the gate asks for bearer_rbac rows, and the session access lists and current-user answer,
// on a database made from the project schema with its seeded catalogue and builtin roles.
#include "org/vyrn_permission.h"

#include "unit/auth/session_fixture.h"

#include <QJsonArray>

namespace {

// Each test starts with tenants C1 and C2 and an ordinary account, alice, in C1. The helpers are
// used in order: role() inserts a role and returns its id, grant() puts keys on it, assign() gives
// it to alice, and check() asks the service for the answer.
class PermissionTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        otherTenant = addTenant(QStringLiteral("C2"));
        user = tenantUser(addUser(tenantId, QStringLiteral("C1"), QStringLiteral("alice")), tenantId,
                          QStringLiteral("C1"));
        // The answers follow this role text: the tests below make the same account an
        // administrator by changing it on a copy, with no database write.
        user.role = QStringLiteral("user");
        user.username = QStringLiteral("alice");
    }
    // Status 0 is an active role, 1 a disabled one. The corp_id "C" matches neither tenant's corp,
    // yet the auditors role below still grants, so the grant does not hang on corp_id. Any scope
    // but "tenant" stores null for both owner columns.
    qint64 role(const QString& key, const QString& scope, qint64 tenant, int status = 0)
    {
        const bool scoped = scope == QLatin1String("tenant");
        return run(QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, status, created_at, "
                                  "updated_at) VALUES(?,?,?,?,?,?,1,1)"),
                   {key, key, scope, scoped ? QVariant(QStringLiteral("C")) : QVariant(),
                    scoped ? QVariant(tenant) : QVariant(), status})
            .lastInsertId()
            .toLongLong();
    }
    void grant(qint64 roleId, const QString& key)
    {
        run(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?,?)"), {roleId, key});
    }
    // The row always goes to the fixture's account, so a copy of user with another role text
    // shares these assignments through its userId.
    void assign(qint64 roleId) { run(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?,?)"), {user.userId, roleId}); }
    // Folds the result into one string, so a single comparison covers both the decision and its
    // reason. The service is built anew on each call, after any change a test has made to config.
    QString check(const AuthUser& who, const QString& key)
    {
        VyrnPermissionService permissions(config, db());
        QString err;
        return permissions.hasPermission(who, key, &err) ? QStringLiteral("granted") : err;
    }

    qint64 tenantId = 0;
    qint64 otherTenant = 0;
    AuthUser user;
};

TEST_F(PermissionTest, OrdinaryAccountsGetTheKeysOfTheirActiveRoles)
{
    // The tenant and the assignment are right here, so the disabled status alone withholds the
    // key.
    const qint64 disabled = role(QStringLiteral("off"), QStringLiteral("tenant"), tenantId, 1);
    grant(disabled, QStringLiteral("audit:read"));
    assign(disabled);
    EXPECT_EQ(check(user, QStringLiteral("audit:read")), QStringLiteral("permission_denied"));

    // An active role that belongs to another tenant gives nothing, even with a user_role row
    // pointing at it.
    const qint64 foreign = role(QStringLiteral("foreign"), QStringLiteral("tenant"), otherTenant);
    grant(foreign, QStringLiteral("policy:manage"));
    assign(foreign);
    EXPECT_EQ(check(user, QStringLiteral("policy:manage")), QStringLiteral("permission_denied"));

    // Holding the seeded system_admin role through user_role does not lift an account whose role
    // text is "user".
    const qint64 platformRole = scalar(QStringLiteral("SELECT id FROM role WHERE role_key='system_admin'")).toLongLong();
    grant(platformRole, QStringLiteral("user:manage"));
    assign(platformRole);
    EXPECT_EQ(check(user, QStringLiteral("user:manage")), QStringLiteral("permission_denied"));

    // The key refused above is now granted while the disabled role is still assigned: a disabled
    // role adds nothing but does not veto an active one.
    const qint64 own = role(QStringLiteral("auditors"), QStringLiteral("tenant"), tenantId);
    grant(own, QStringLiteral("audit:read"));
    assign(own);
    EXPECT_EQ(check(user, QStringLiteral("audit:read")), QStringLiteral("granted"));
    // The key is not trimmed to find a match, so padding around a held key is refused. A key of
    // blanks only counts as missing and gets its own answer.
    EXPECT_EQ(check(user, QStringLiteral(" audit:read ")), QStringLiteral("permission_denied"));
    EXPECT_EQ(check(user, QStringLiteral("  ")), QStringLiteral("missing_permission_key"));

    // The builtin "user" role carries object-storage-recipient:send once assigned.
    assign(scalar(QStringLiteral("SELECT id FROM role WHERE role_key='user' AND scope='builtin'")).toLongLong());
    EXPECT_EQ(check(user, QStringLiteral("object-storage-recipient:send")), QStringLiteral("granted"));
}

TEST_F(PermissionTest, AdministratorsAndPlatformAdministrators)
{
    AuthUser admin = user;
    admin.role = QStringLiteral("admin");
    // Neighbouring rows differ in few settings to show which one decides: node:manage is granted
    // in single mode with supervision "none", but refused once supervision is "regulator" or the
    // mode is "multi".
    struct Case {
        const char* mode;
        const char* supervision;
        const char* key;
        const char* answer;
    } cases[] = {
        {"single", "none", "audit:read", "granted"},
        {"single", "none", "node:manage", "granted"},
        {"single", "none", "supervision:read", "permission_denied"},
        {"single", "regulator", "node:manage", "permission_denied"},
        {"single", "park", "supervision:manage", "granted"},
        {"multi", "none", "node:manage", "permission_denied"},
        {"multi", "regulator", "supervision:read", "permission_denied"},
        {"single", "none", "not:in:catalogue", "permission_denied"},
    };
    for (const Case& c : cases) {
        config.tenant.mode = QString::fromLatin1(c.mode);
        config.supervision.role = QString::fromLatin1(c.supervision);
        EXPECT_EQ(check(admin, QString::fromLatin1(c.key)), QString::fromLatin1(c.answer))
            << c.mode << " " << c.supervision << " " << c.key;
    }

    // Built from scratch with no userId set, so the grant below does not come from an assigned
    // role. Supervision is still "none" from the last row of the table.
    AuthUser platform;
    platform.plane = QStringLiteral("platform");
    platform.role = QStringLiteral("admin");
    config.tenant.mode = QStringLiteral("multi");
    // In multi mode the platform administrator gets even a key the catalogue lacks, but a blank
    // key is still refused. In single mode the same caller is denied the unknown key.
    EXPECT_EQ(check(platform, QStringLiteral("not:in:catalogue")), QStringLiteral("granted"));
    EXPECT_EQ(check(platform, QStringLiteral(" ")), QStringLiteral("missing_permission_key"));
    config.tenant.mode = QStringLiteral("single");
    EXPECT_EQ(check(platform, QStringLiteral("not:in:catalogue")), QStringLiteral("permission_denied"));
}

TEST_F(PermissionTest, FailingDatabaseNeverGrants)
{
    // Without this table the role lookup fails. The answer must carry the failure prefix, which
    // tells a broken check from a plain denial; the text after it is left open.
    run(QStringLiteral("DROP TABLE user_role"));
    const QString answer = check(user, QStringLiteral("audit:read"));
    EXPECT_TRUE(answer.startsWith(QLatin1String("permission_check_failed:"))) << answer.toStdString();
}

TEST_F(PermissionTest, SessionAccessListsADisabledRoleAndTheBuiltinUserFallback)
{
    VyrnPermissionService permissions(config, db());
    QString err;
    // Starts at 0, so the 200 expected below must have been written by the call.
    int status = 0;
    QJsonObject access = permissions.sessionAccess(user, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // No role is assigned yet, so the one role listed is the fallback. It brings no keys, although
    // the builtin role carries one when it is really assigned.
    EXPECT_TRUE(access.value("permissions").toArray().isEmpty());
    QJsonArray roles = access.value("roles").toArray();
    ASSERT_EQ(roles.size(), 1);
    EXPECT_EQ(roles.at(0).toObject().value("roleKey").toString(), QStringLiteral("user"));
    EXPECT_EQ(roles.at(0).toObject().value("tenantId").toString(), QString());

    const qint64 disabled = role(QStringLiteral("aaa-off"), QStringLiteral("tenant"), tenantId, 1);
    grant(disabled, QStringLiteral("audit:read"));
    assign(disabled);
    access = permissions.sessionAccess(user, &err, &status);
    EXPECT_TRUE(access.value("permissions").toArray().isEmpty()) << "a disabled role adds no key";
    roles = access.value("roles").toArray();
    ASSERT_EQ(roles.size(), 2);
    EXPECT_EQ(roles.at(0).toObject().value("status").toInt(), 1);
    EXPECT_EQ(roles.at(1).toObject().value("roleKey").toString(), QStringLiteral("user"));  // appended at the end

    // Same userId, so the disabled role is still assigned; audit:read comes from the "admin" role
    // text instead. The system_admin entry is looked for at the end because other roles may
    // precede it.
    AuthUser admin = user;
    admin.role = QStringLiteral("admin");
    access = permissions.sessionAccess(admin, &err, &status);
    const QJsonArray keys = access.value("permissions").toArray();
    EXPECT_TRUE(keys.contains(QStringLiteral("audit:read")));
    EXPECT_TRUE(keys.contains(QStringLiteral("node:manage")));  // single node, no supervision
    EXPECT_FALSE(keys.contains(QStringLiteral("supervision:read")));
    EXPECT_EQ(access.value("roles").toArray().last().toObject().value("roleKey").toString(),
              QStringLiteral("system_admin"));

    // With the builtin role disabled the fallback cannot be found, and the whole answer fails
    // rather than listing fewer roles. The service object made earlier sees the update, so it
    // keeps no stale copy of the role.
    run(QStringLiteral("UPDATE role SET status=1 WHERE role_key='user' AND scope='builtin'"));
    EXPECT_TRUE(permissions.sessionAccess(user, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("session_role_not_found:user"));
    EXPECT_EQ(status, 500);
}

TEST_F(PermissionTest, CurrentUserOfAPlatformAccount)
{
    config.tenant.mode = QStringLiteral("multi");
    AuthUser platform;
    // This test adds no account row for id 3; the display name expected below equals the username
    // given here.
    platform.userId = 3;
    platform.plane = QStringLiteral("platform");
    platform.role = QStringLiteral("admin");
    platform.username = QStringLiteral("ops");
    VyrnPermissionService permissions(config, db());
    QString err;
    int status = 0;
    const QJsonObject me = permissions.currentUserJson(platform, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(me.value("id").toString(), QStringLiteral("3"));
    // A missing field also reads as an empty string, so this accepts tenantId either absent or
    // empty.
    EXPECT_EQ(me.value("tenantId").toString(), QString());
    EXPECT_EQ(me.value("actorType").toString(), QStringLiteral("platform"));
    EXPECT_EQ(me.value("displayName").toString(), QStringLiteral("ops"));
    EXPECT_EQ(me.value("tenantMode").toString(), QStringLiteral("multi"));
    EXPECT_EQ(me.value("user").toObject().value("username").toString(), QStringLiteral("ops"));
    EXPECT_EQ(me.value("roles").toArray().last().toObject().value("roleKey").toString(),
              QStringLiteral("system_admin"));
    EXPECT_FALSE(me.value("permissions").toArray().isEmpty());  // every catalogue key
}

}  // namespace
