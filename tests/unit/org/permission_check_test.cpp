// The permission check's decision order over the kinds of caller, the session access lists and current user, the
// user:manage guard and catalogue read, and the shared role and tenant lookups.
#include "core/vyrn_common.h"
#include "org/vyrn_permission.h"
#include "support/org_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace {

using zulvas_test::OrgDbTest;

// Seeds one database per test with two tenants, an enterprise user, a tenant administrator and a
// platform account, then asks VyrnPermissionService and the free lookup functions about them. The
// enterprise user holds six roles at once, of which just two should yield keys for tenant A, so a
// refusal shows a role being filtered out and not a missing assignment. Callers are built by hand
// as AuthUser values from the seeded ids, with no login step. Tests change the inherited config
// first and then build the service from it. Several tests compare two answers of the service with
// each other, so that the access lists, the single check and the reply text cannot drift apart.
class PermissionTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        // The base class sets up first, because the seed, config and database used below are
        // inherited from it.
        OrgDbTest::SetUp();
        tenantA = seed.tenant(QStringLiteral("C1"));
        tenantB = seed.tenant(QStringLiteral("C2"));
        const qint64 roleA = seed.tenantRole(tenantA, QStringLiteral("C1"), QStringLiteral("auditors"),
                                             {QStringLiteral("audit:read"), QStringLiteral("policy:manage")});
        // The trailing 1 is the role's status, which means disabled. This is the one role of the
        // user that carries user:manage, so a grant of that key would show that disabled roles are
        // being counted.
        const qint64 disabled = seed.tenantRole(tenantA, QStringLiteral("C1"), QStringLiteral("managers"),
                                                {QStringLiteral("user:manage")}, 1);
        const qint64 roleB = seed.tenantRole(tenantB, QStringLiteral("C2"), QStringLiteral("diag"),
                                             {QStringLiteral("system:diagnostics")});
        const qint64 sysAdmin = seed.builtinRole(QStringLiteral("system_admin"));
        // Gives the platform-scoped built-in role a key that no other role seeded here is given.
        // The user holds this role, so the refusal of audit:alert_manage in the table comes from
        // the role's scope.
        seed.exec(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, 'audit:alert_manage')"),
                  {sysAdmin});
        const qint64 now = 1700000000;
        // A role whose scope is neither tenant nor platform, written with plain SQL. Its status is
        // 0, so it is enabled, and only the unknown scope can explain why module:manage is
        // refused.
        const qint64 legacy = seed.exec(QStringLiteral("INSERT INTO role(role_key, name, scope, builtin, status, "
                                                       "created_at, updated_at) VALUES('old','old','legacy',0,0,?,?)"),
                                        {now, now})
                                  .toLongLong();
        seed.exec(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, 'module:manage')"),
                  {legacy});
        userId = seed.user(tenantA, QStringLiteral("C1"), QStringLiteral("bob"));
        // The assignments deliberately include a role of the other tenant, a disabled one and two
        // of unsuitable scope. Adding or dropping one changes the expected lists in
        // SessionAccessListsAndBuiltinFallback.
        for (qint64 r : {roleA, disabled, roleB, sysAdmin, legacy, seed.builtinRole(QStringLiteral("user"))})
            seed.assign(userId, r);
        // The administrator gets no role assignment here, so what it is granted follows from the
        // "admin" text in its role field, and its role list consists of the appended entry alone.
        adminId = seed.user(tenantA, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        platformId = seed.platformAccount(QStringLiteral("ops"));
        // Seeding errors are checked once, after the last step. A fatal failure in SetUp makes
        // GoogleTest skip the test body, so no test runs on half a fixture.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // The argument changes only the tenant and corp of the caller; the user id stays that of the
    // one seeded user. ordinary(tenantB) is therefore the same person with the same six
    // assignments, seen from tenant B, which is what isolates the tenant filter.
    AuthUser ordinary(qint64 tenant) const
    {
        AuthUser u;
        u.userId = userId;
        u.tenantId = tenant;
        u.corpId = tenant == tenantA ? QStringLiteral("C1") : QStringLiteral("C2");
        u.username = QStringLiteral("bob");
        u.role = QStringLiteral("user");
        return u;
    }
    // Starts from the tenant A caller and replaces the identity and the role, so the tenant and
    // corp stay C1.
    AuthUser admin() const
    {
        AuthUser u = ordinary(tenantA);
        u.userId = adminId;
        u.username = QStringLiteral("root");
        u.role = QStringLiteral("admin");
        return u;
    }
    // Its role text is "admin", just like the tenant administrator's, so the plane is what sets
    // the two apart. Tenant and corp are left unset, since a platform account belongs to neither.
    AuthUser platform() const
    {
        AuthUser u;
        u.userId = platformId;
        u.username = QStringLiteral("ops");
        u.role = QStringLiteral("admin");
        u.plane = QStringLiteral("platform");
        return u;
    }

    // The ids are known only once SetUp has run, and the caller builders above read them, so a
    // caller must not be built earlier.
    qint64 tenantA = 0;
    qint64 tenantB = 0;
    qint64 userId = 0;
    qint64 adminId = 0;
    qint64 platformId = 0;
};

// Table rows name a caller symbolically because GoogleTest builds the parameter values before a
// fixture exists, when there are no ids to put into an AuthUser. The test body turns the name into
// a caller.
enum class Who { Platform, Admin, UserInA, UserInB };

// One row of the decision table. Mode and supervision are copied into the config before the check
// runs.
struct PermissionCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* mode;
    const char* supervision;
    Who who;
    const char* key;
    const char* expectedErr;  // nullptr: granted
};

// Adds the parameter to the existing fixture through WithParamInterface, since PermissionTest also
// serves plain TEST_F tests. Each row gets its own SetUp and so its own seeded data.
class HasPermissionTable : public PermissionTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(HasPermissionTable, DecidesInOrder)
{
    const PermissionCase& c = GetParam();
    // Both settings must be in place before the service is constructed from the config further
    // down.
    config.tenant.mode = QString::fromLatin1(c.mode);
    config.supervision.role = QString::fromLatin1(c.supervision);
    const AuthUser caller = c.who == Who::Platform ? platform()
                            : c.who == Who::Admin  ? admin()
                            : c.who == Who::UserInA ? ordinary(tenantA)
                                                    : ordinary(tenantB);
    // A marker value instead of an empty string, so that a grant which clears or overwrites the
    // error is noticed.
    QString err = QStringLiteral("untouched");
    const bool granted = VyrnPermissionService(config, db()).hasPermission(caller, QString::fromUtf8(c.key), &err);
    // A null expectation means a grant. Otherwise the exact error text counts too, because a
    // refusal for the wrong reason would mean the steps ran in another order.
    if (!c.expectedErr) {
        EXPECT_TRUE(granted) << err.toStdString();
        EXPECT_EQ(err, QStringLiteral("untouched")) << "a grant leaves the error as it was";
    } else {
        EXPECT_FALSE(granted);
        EXPECT_EQ(err, QString::fromLatin1(c.expectedErr));
    }
}

// The rows pin the order of decisions. A blank key is refused even for a platform caller, so that
// test comes first. In multi mode a platform caller then passes with a key the catalogue lacks,
// while in single mode the same key is refused, as it is for an administrator. An administrator is
// judged by the catalogue, with node and supervision keys depending on mode and supervision role.
// An ordinary user is judged by roles that are enabled, of tenant scope and of the caller's tenant
// or built in. Keys are compared as given: " audit:read" is not blank, yet matches nothing.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, HasPermissionTable,
    ::testing::Values(
        PermissionCase{"blank_key_platform", "multi", "none", Who::Platform, "   ", "missing_permission_key"},
        PermissionCase{"empty_key_user", "single", "none", Who::UserInA, "", "missing_permission_key"},
        PermissionCase{"platform_unknown_key", "multi", "none", Who::Platform, "no:such-key", nullptr},
        PermissionCase{"platform_on_single_is_admin", "single", "none", Who::Platform, "audit:read", nullptr},
        PermissionCase{"platform_on_single_needs_row", "single", "none", Who::Platform, "no:such-key",
                       "permission_denied"},
        PermissionCase{"tenant_role", "single", "none", Who::UserInA, "audit:read", nullptr},
        PermissionCase{"untrimmed_key", "single", "none", Who::UserInA, " audit:read", "permission_denied"},
        PermissionCase{"case_sensitive", "single", "none", Who::UserInA, "AUDIT:READ", "permission_denied"},
        PermissionCase{"disabled_role", "single", "none", Who::UserInA, "user:manage", "permission_denied"},
        PermissionCase{"other_tenant_role", "multi", "none", Who::UserInA, "system:diagnostics",
                       "permission_denied"},
        PermissionCase{"own_tenant_role_b", "multi", "none", Who::UserInB, "system:diagnostics", nullptr},
        PermissionCase{"tenant_a_role_seen_from_b", "multi", "none", Who::UserInB, "audit:read",
                       "permission_denied"},
        PermissionCase{"builtin_role_any_tenant", "multi", "none", Who::UserInB, "object-storage-recipient:send",
                       nullptr},
        PermissionCase{"platform_scope_role", "single", "none", Who::UserInA, "audit:alert_manage",
                       "permission_denied"},
        PermissionCase{"legacy_role", "single", "none", Who::UserInA, "module:manage", "permission_denied"},
        PermissionCase{"admin_node_manage_none", "single", "none", Who::Admin, "node:manage", nullptr},
        PermissionCase{"admin_supervision_read_none", "single", "none", Who::Admin, "supervision:read",
                       "permission_denied"},
        PermissionCase{"admin_node_manage_regulator", "single", "regulator", Who::Admin, "node:manage",
                       "permission_denied"},
        PermissionCase{"admin_supervision_read_regulator", "single", "regulator", Who::Admin, "supervision:read",
                       nullptr},
        PermissionCase{"admin_supervision_manage_park", "single", "park", Who::Admin, "supervision:manage",
                       nullptr},
        PermissionCase{"admin_node_manage_multi", "multi", "none", Who::Admin, "node:manage", "permission_denied"},
        PermissionCase{"admin_supervision_read_multi", "multi", "regulator", Who::Admin, "supervision:read",
                       "permission_denied"},
        PermissionCase{"admin_tenant_key_without_role", "multi", "none", Who::Admin, "user:manage", nullptr},
        PermissionCase{"admin_unknown_key", "single", "none", Who::Admin, "no:such-key", "permission_denied"},
        PermissionCase{"admin_untrimmed_key", "single", "none", Who::Admin, "audit:read ", "permission_denied"}),
    [](const ::testing::TestParamInfo<PermissionCase>& info) { return std::string(info.param.name); });

// Walks the real catalogue, so a newly added permission is covered without touching this test: a
// row of tenant scope must be granted to the administrator and a row of another scope refused.
TEST_F(PermissionTest, AdministratorHoldsEveryTenantCatalogueRow)
{
    // The mode matters: in single mode an administrator also gets node:manage, as the table above
    // shows, and the plain rule "granted exactly when the scope is tenant" would not hold.
    config.tenant.mode = QStringLiteral("multi");
    VyrnPermissionService service(config, db());
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT permission_key, assignable_scope FROM permission")));
    int tenantRows = 0;
    while (q.next()) {
        const bool tenantRow = q.value(1).toString() == QLatin1String("tenant");
        // A bool adds 0 or 1, so this counts the tenant rows.
        tenantRows += tenantRow;
        // The error pointer may be null, for callers that need only the yes or no.
        EXPECT_EQ(service.hasPermission(admin(), q.value(0).toString(), nullptr), tenantRow)
            << q.value(0).toString().toStdString();
    }
    // Keeps the loop from passing on an empty or nearly empty catalogue, where it would compare
    // little or nothing.
    EXPECT_GT(tenantRows, 20);
}

// A check that cannot read its tables must end in a refusal that says so, both for an
// administrator and for an ordinary user.
TEST_F(PermissionTest, DatabaseFailureNeverGrants)
{
    // The catalogue is moved away and the role assignments dropped, so that each of the two
    // callers below runs into a missing table.
    seed.exec(QStringLiteral("ALTER TABLE permission RENAME TO permission_gone"));
    seed.exec(QStringLiteral("DROP TABLE user_role"));
    // If either statement had failed, the checks below would be reading intact tables.
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    VyrnPermissionService service(config, db());
    for (const AuthUser& caller : {admin(), ordinary(tenantA)}) {
        QString err;
        EXPECT_FALSE(service.hasPermission(caller, QStringLiteral("audit:read"), &err));
        // Only the start is compared, because SQLite's message goes on to name the table.
        EXPECT_TRUE(err.startsWith(QStringLiteral("permission_check_failed:no such table"))) << err.toStdString();
    }
    // Multi mode is needed for the shortcut: in single mode a platform caller is judged through
    // the catalogue and would fail here as well.
    config.tenant.mode = QStringLiteral("multi");
    EXPECT_TRUE(VyrnPermissionService(config, db()).hasPermission(platform(), QStringLiteral("audit:read"), nullptr))
        << "a platform administrator is granted without reading the database";

    // The user:manage guard answers the failed check as a refusal.
    QString err;
    int status = 0;
    EXPECT_FALSE(service.requireUserManage(admin(), &err, &status));
    // The status is the same 403 as for a plain denial, so only the permission_check_failed prefix
    // tells a client that the database was the cause.
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(err.startsWith(QStringLiteral("permission_check_failed:"))) << err.toStdString();
}

// Flattens a JSON array so that order and repeats can be compared in one go. Without a member name
// the elements are taken as strings, with one as objects. An element that lacks the member gives
// an empty string and is not skipped, so it still shows up as a difference.
QStringList keysOf(const QJsonArray& array, const char* member = nullptr)
{
    QStringList out;
    for (const QJsonValue& v : array)
        out << (member ? v.toObject().value(QLatin1String(member)).toString() : v.toString());
    return out;
}

// Covers the lists sent with a session: which roles feed the keys, which are merely listed, and
// what is appended when the expected built-in role is not held.
TEST_F(PermissionTest, SessionAccessListsAndBuiltinFallback)
{
    VyrnPermissionService service(config, db());
    QString err;
    int status = 0;

    // Sorted keys of the active, in-scope roles; roles by key with the disabled one listed and "user" held once.
    QJsonObject access = service.sessionAccess(ordinary(tenantA), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // Two keys come from "auditors" and one from the built-in "user". Absent are user:manage
    // (disabled role), system:diagnostics (tenant B), audit:alert_manage (platform scope) and
    // module:manage (unknown scope).
    EXPECT_EQ(keysOf(access.value("permissions").toArray()),
              (QStringList{"audit:read", "object-storage-recipient:send", "policy:manage"}));
    const QJsonArray roles = access.value("roles").toArray();
    // The role list is wider than the key list: it names all six assigned roles, even those that
    // contribute no key.
    EXPECT_EQ(keysOf(roles, "roleKey"),
              (QStringList{"auditors", "diag", "managers", "old", "system_admin", "user"}));
    for (const QJsonValue& r : roles) {
        // The disabled role is listed with its status, so a client can tell it from an active one.
        if (r.toObject().value("roleKey").toString() == QLatin1String("managers")) {
            EXPECT_EQ(r.toObject().value("status").toInt(), 1);
        }
    }

    // No roles at all: no keys and the single "user" entry.
    const qint64 fresh = seed.user(tenantA, QStringLiteral("C1"), QStringLiteral("new"));
    // Differs from the usual caller in the user id alone, and that id has no assignments yet.
    AuthUser newcomer = ordinary(tenantA);
    newcomer.userId = fresh;
    access = service.sessionAccess(newcomer, &err, &status);
    EXPECT_TRUE(access.value("permissions").toArray().isEmpty());
    // Reads "key" where the check above read "roleKey"; a role entry carries its key under both
    // names.
    EXPECT_EQ(keysOf(access.value("roles").toArray(), "key"), QStringList{"user"});

    // A role without the builtin one gets "user" appended at the end.
    seed.assign(fresh, seed.tenantRole(tenantA, QStringLiteral("C1"), QStringLiteral("zz"), {}));
    // In sorted order "user" would come before "zz". Finding it last shows that it is added after
    // the sorted roles.
    access = service.sessionAccess(newcomer, &err, &status);
    EXPECT_EQ(keysOf(access.value("roles").toArray(), "key"), (QStringList{"zz", "user"}));

    // An administrator: exactly the keys hasPermission grants, and system_admin appended.
    access = service.sessionAccess(admin(), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // The expected list is built by asking hasPermission for each catalogue key, which ties the
    // session list to the single check. The ORDER BY gives the sorted order the session list has.
    QStringList expected;
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT permission_key FROM permission ORDER BY permission_key")));
    while (q.next()) {
        if (service.hasPermission(admin(), q.value(0).toString(), nullptr))
            expected << q.value(0).toString();
    }
    EXPECT_EQ(keysOf(access.value("permissions").toArray()), expected);
    const QJsonArray adminRoles = access.value("roles").toArray();
    // No role is assigned to this user, so the one entry is the appended system_admin, which is of
    // platform scope and belongs to no tenant.
    ASSERT_EQ(adminRoles.size(), 1);
    EXPECT_EQ(adminRoles.at(0).toObject().value("scope").toString(), QStringLiteral("platform"));
    EXPECT_EQ(adminRoles.at(0).toObject().value("tenantId").toString(), QString());
}

// When the built-in role to be appended is disabled, the three calls must answer 500 and an empty
// result, not a list without that role.
TEST_F(PermissionTest, MissingFallbackRoleFailsTheLists)
{
    // The built-in role to switch off, the kind of caller that needs it, and the resulting error.
    struct Case {
        const char* disable;
        bool asAdmin;
        const char* err;
    } cases[] = {{"user", false, "session_role_not_found:user"},
                 {"system_admin", true, "session_role_not_found:system_admin"}};
    for (const Case& c : cases) {
        seed.exec(QStringLiteral("UPDATE role SET status=1 WHERE role_key=? AND builtin=1"), {QString::fromLatin1(c.disable)});
        AuthUser caller = c.asAdmin ? admin() : ordinary(tenantA);
        // A new user per row, because the role is looked up only for a caller who does not hold
        // it. The user from SetUp holds "user" already and would not get this far.
        caller.userId = seed.user(tenantA, QStringLiteral("C1"), QString::fromLatin1(c.disable) + QStringLiteral("-x"),
                                  caller.role);
        VyrnPermissionService service(config, db());
        QString err;
        int status = 0;
        EXPECT_TRUE(service.sessionAccess(caller, &err, &status).isEmpty());
        EXPECT_EQ(status, 500);
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        // Cleared so that the next call has to report the error itself and cannot pass on the text
        // left by the previous one.
        err.clear();
        EXPECT_TRUE(service.currentUserJson(caller, &err, &status).isEmpty());
        EXPECT_EQ(status, 500);
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        err.clear();
        status = 0;
        EXPECT_TRUE(service.currentUserReply(caller, &err, &status).isEmpty());
        EXPECT_EQ(status, 500);
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        // Enables the role again, so that the next row runs with exactly one built-in role
        // missing.
        seed.exec(QStringLiteral("UPDATE role SET status=0 WHERE role_key=? AND builtin=1"), {QString::fromLatin1(c.disable)});
    }
}

// Platform and enterprise ids are separate number ranges that can overlap. The insert below gives
// the platform account's number an enterprise role, and nothing of it may appear in the answer.
TEST_F(PermissionTest, PlatformAccountNeverReadsEnterpriseRoles)
{
    config.tenant.mode = QStringLiteral("multi");
    // An enterprise user that happens to carry the platform account's numeric id.
    seed.exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role WHERE role_key='auditors'"),
              {platformId});
    VyrnPermissionService service(config, db());
    QString err;
    int status = 0;
    const QJsonObject me = service.currentUserJson(platform(), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // "auditors" is assigned to the same number, so seeing it here would mean the assignments had
    // been read by id alone.
    EXPECT_EQ(keysOf(me.value("roles").toArray(), "roleKey"), QStringList{"system_admin"});
    EXPECT_EQ(me.value("tenantId").toString(), QString());
    EXPECT_EQ(me.value("actorType").toString(), QStringLiteral("platform"));
    // The id is sent as a string. A JSON number would make toString() return an empty string and
    // fail the comparison.
    EXPECT_EQ(me.value("userId").toString(), QString::number(platformId));
    // The caller was built with a username and no display name, and the answer shows the username
    // in its place.
    EXPECT_EQ(me.value("displayName").toString(), QStringLiteral("ops"));
    EXPECT_EQ(me.value("tenantMode").toString(), QStringLiteral("multi"));
    EXPECT_EQ(me.value("nodeId").toString(), QStringLiteral("node-a"));
    EXPECT_EQ(me.value("user").toObject().value("username").toString(), QStringLiteral("ops"));
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM permission")) && q.next());
    // In multi mode a platform administrator is listed with as many keys as the catalogue has
    // rows.
    EXPECT_EQ(me.value("permissions").toArray().size(), q.value(0).toInt());
}

// currentUserReply produces finished text and currentUserJson an object. The two must agree to the
// byte, so a field added to one has to be added to the other.
TEST_F(PermissionTest, CurrentUserReplyTextIsTheJsonAnswerByteForByte)
{
    // Role names and caller fields that need escaping, a role of no tenant, a disabled role, an empty list.
    seed.exec(QStringLiteral("UPDATE role SET name=? WHERE role_key='auditors'"),
              {QStringLiteral("Prüfer \"审计\" \\ tab\there\u0001")});
    config.supervision.role = QStringLiteral("park");
    // A node id outside ASCII, to compare how the two encode it as UTF-8.
    config.nodeId = QStringLiteral("node-ä");
    struct Case {
        const char* label;
        AuthUser caller;
        const char* tenantMode;
    };
    // The display name holds quotes, a line break, an accented letter and a character beyond the
    // basic plane, which QString stores as two units but UTF-8 as one sequence of four bytes.
    AuthUser oddNames = ordinary(tenantA);
    oddNames.displayName = QStringLiteral("Bob \"the\" Builder\n\u00e9\U0001F600");
    // A backslash must be escaped, while Qt's JSON writer leaves a slash as it is.
    oddNames.username = QStringLiteral("b\\o/b");
    oddNames.status = 2;
    AuthUser noTenant = ordinary(tenantA);
    // Tenant 0 together with an empty corp stands for a caller without a tenant.
    noTenant.tenantId = 0;
    noTenant.corpId.clear();
    const Case cases[] = {
        {"user with roles", ordinary(tenantA), "single"},
        {"user of another tenant", ordinary(tenantB), "multi"},
        {"tenant admin", admin(), "single"},
        {"platform admin", platform(), "multi"},
        {"names to escape", oddNames, "single"},
        {"no tenant", noTenant, "multi"},
    };
    for (const Case& c : cases) {
        config.tenant.mode = QString::fromLatin1(c.tenantMode);
        VyrnPermissionService service(config, db());
        QString err;
        int status = 0;
        const QJsonObject me = service.currentUserJson(c.caller, &err, &status);
        ASSERT_EQ(status, 200) << c.label << err.toStdString();
        // Reset so that the 200 checked next is known to come from currentUserReply.
        status = 0;
        const QByteArray text = service.currentUserReply(c.caller, &err, &status);
        EXPECT_EQ(status, 200) << c.label;
        EXPECT_TRUE(err.isEmpty()) << c.label;
        // The reference text is the object wrapped in "data" and written by Qt. QJsonObject keeps
        // its keys sorted, so the reply has to match that order as well as the spacing and
        // escapes.
        EXPECT_EQ(text, QJsonDocument(QJsonObject{{QStringLiteral("data"), me}}).toJson(QJsonDocument::Compact))
            << c.label;
    }
}

// Reading the catalogue is guarded by user:manage. The ordinary caller holds that key only through
// a disabled role, which does not count.
TEST_F(PermissionTest, CatalogueReadNeedsUserManage)
{
    VyrnPermissionService service(config, db());
    QString err;
    int status = 0;
    EXPECT_TRUE(service.permissions(ordinary(tenantA), &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));

    err.clear();
    const QJsonObject reply = service.permissions(admin(), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    const QJsonArray items = reply.value("items").toArray();
    EXPECT_EQ(reply.value("total").toInt(), items.size());
    // The same array is sent under two names, and both have to stay equal.
    EXPECT_EQ(reply.value("permissions").toArray(), items);
    EXPECT_EQ(reply.value("deploymentMode").toString(), QStringLiteral("single"));
    bool sawPlatform = false;
    QString lastCategory;
    for (const QJsonValue& v : items) {
        const QJsonObject item = v.toObject();
        // Checks that the rows arrive grouped by category in ascending order; the empty starting
        // value lets the first row pass.
        EXPECT_GE(item.value("category").toString(), lastCategory);
        lastCategory = item.value("category").toString();
        if (item.value("key").toString() == QLatin1String("node:manage")) {
            sawPlatform = true;
            // The default of true makes a missing member fail here, since only an explicit false
            // is accepted.
            EXPECT_FALSE(item.value("tenantAssignable").toBool(true));
        }
        if (item.value("key").toString() == QLatin1String("user:manage")) {
            EXPECT_TRUE(item.value("tenantAssignable").toBool());
        }
    }
    // Without this the check on node:manage would pass unnoticed if the row were absent.
    EXPECT_TRUE(sawPlatform);
}

// A role can be named by id or by key, and the two fail differently. A key is searched among the
// tenant's own roles, so "diag" or "user" is simply not found (404). An id finds the foreign or
// built-in role first and is then refused (403).
TEST_F(PermissionTest, ResolveRoleIdSeesOnlyTheTenantsOwnRoles)
{
    const qint64 own = seed.exec(QStringLiteral("SELECT id FROM role WHERE role_key='auditors'")).toLongLong();
    const qint64 foreign = seed.exec(QStringLiteral("SELECT id FROM role WHERE role_key='diag'")).toLongLong();
    const qint64 builtin = seed.builtinRole(QStringLiteral("user"));
    struct Case {
        QJsonObject body;
        qint64 id;
        int status;
        const char* err;
    } cases[] = {
        {{}, 0, 400, "missing_role_id"},
        {{{"roleId", QString::number(own)}}, own, 200, ""},
        {{{"id", double(own)}}, own, 200, ""},
        {{{"roleKey", "auditors"}}, own, 200, ""},
        {{{"roleId", "abc"}, {"roleKey", "auditors"}}, 0, 404, "role_not_found"},
        {{{"roleKey", "user"}}, 0, 404, "role_not_found"},
        {{{"roleId", double(builtin)}}, 0, 403, "role_scope_forbidden"},
        {{{"roleId", double(foreign)}}, 0, 403, "role_scope_forbidden"},
        {{{"key", "diag"}}, 0, 404, "role_not_found"},
    };
    // An id that is present but unreadable ends the search: "abc" gives 404 although the roleKey
    // beside it would match. A numeric id is accepted as a string or as a number.
    for (const Case& c : cases) {
        qint64 id = 0;
        QString err;
        // Starts as success, so each refusal has to write its own status, and the id must still be
        // 0 after it.
        int status = 200;
        const bool ok = resolveRoleId(db(), c.body, tenantA, &id, &err, &status);
        EXPECT_EQ(ok, c.status == 200) << err.toStdString();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        EXPECT_EQ(id, c.id);
    }
}

// A corp id is turned into a tenant only for a caller allowed to name it: their own corp, or, for
// a platform caller in multi mode, another one.
TEST_F(PermissionTest, ResolveTenantIdForCorp)
{
    // Status 1 disables this tenant, and the platform caller then gets the same answer as for a
    // tenant that does not exist.
    seed.tenant(QStringLiteral("GONE"), 1);
    struct Case {
        const char* mode;
        Who who;
        const char* corp;
        qint64 tenant;
        int status;
        const char* err;
    } cases[] = {
        {"single", Who::Admin, "", 0, 400, "missing_corp_id"},
        {"single", Who::Admin, "C1", tenantA, 200, ""},
        {"single", Who::Admin, "C2", 0, 403, "permission_denied"},
        {"multi", Who::UserInB, "C1", 0, 403, "permission_denied"},
        {"multi", Who::UserInB, "C2", tenantB, 200, ""},
        {"multi", Who::Platform, "C2", tenantB, 200, ""},
        {"multi", Who::Platform, "GONE", 0, 404, "tenant_not_found"},
        {"single", Who::Platform, "C1", 0, 403, "permission_denied"},
    };
    for (const Case& c : cases) {
        config.tenant.mode = QString::fromLatin1(c.mode);
        // Both ordinary kinds map to the tenant B caller here; the rows use only UserInB.
        const AuthUser caller = c.who == Who::Platform ? platform() : c.who == Who::Admin ? admin() : ordinary(tenantB);
        qint64 tenant = 0;
        QString err;
        int status = 200;
        const bool ok =
            resolveTenantIdForCorp(db(), config, caller, QString::fromLatin1(c.corp), &tenant, &err, &status);
        EXPECT_EQ(ok, c.status == 200) << c.corp << " " << err.toStdString();
        EXPECT_EQ(status, c.status) << c.corp;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.corp;
        EXPECT_EQ(tenant, c.tenant) << c.corp;
    }
}

TEST(JsonUniqueStrings, GathersInFirstSeenOrder)
{
    // Mixes what the reader has to cope with: padding, a fraction, a boolean, an empty string, a
    // repeat, a single string in place of an array, and a member that is not asked for.
    const QJsonObject body{{"permissions", QJsonArray{" a ", "b", 7.9, true, "", "a"}},
                           {"permissionKeys", "b"},
                           {"extra", "z"}};
    // " a " is trimmed to "a", 7.9 is cut to "7", true and "" are dropped, and the later "a" and
    // "b" are repeats. "extra" is left out because it was not named.
    EXPECT_EQ(jsonUniqueStrings(body, {QStringLiteral("permissions"), QStringLiteral("permissionKeys")}),
              (QStringList{"a", "b", "7"}));
    // A lone number counts as a list of one and is cut toward zero: -2.5 gives "-2", where
    // rounding down would give "-3".
    EXPECT_EQ(jsonUniqueStrings(QJsonObject{{"permissions", -2.5}}, {QStringLiteral("permissions")}),
              QStringList{"-2"});
}

}  // namespace
