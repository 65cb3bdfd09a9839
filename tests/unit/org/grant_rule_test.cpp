// Nobody grants a right it does not hold: the keys put into a role, the roles given to a user and a role enabled
// again are checked against what the caller holds (the auditor role of a directory import: admin's
// directory_import_test); nobody changes its own roles; a tenant administrator still does all of it.
#include "core/vyrn_common.h"
#include "org/vyrn_org_service.h"
#include "org/vyrn_permission.h"
#include "support/org_support.h"
#include "support/test_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

#include <cctype>
#include <vector>

namespace {

using zulvas_test::OrgDbTest;

using zulvas_test::json;

// Drives the permission service as different callers against a seeded database and checks both the
// reply and the stored rows. Results come back as one value holding the JSON reply, the error code
// and the status, and row snapshots taken around a call show whether a refusal wrote anything. A
// parameterised test covers the keys put into roles; two further tests cover roles given to users
// and roles being enabled. Seeding has to finish before a snapshot is taken, and later steps in a
// test build on the rows left by earlier ones.
struct Result {
    QJsonObject reply;
    QString err;
    int status = 0;
};

class GrantRuleTest : public zulvas_test::GrantTenantTest {
protected:
    using Op = QJsonObject (VyrnPermissionService::*)(const AuthUser&, const QJsonObject&, QString*, int*) const;
    // Takes a pointer to a service method, so create, modify and assign share one path. A new
    // service is built on every call, so only database rows carry over from one step to the next.
    Result call(Op op, const AuthUser& who, const QString& body)
    {
        Result r;
        // Preset to success, so an operation that leaves the status alone reads as 200, and a
        // refusal has to set 403 itself.
        r.status = 200;
        r.reply = (VyrnPermissionService(config, db()).*op)(who, json(body), &r.err, &r.status);
        return r;
    }
    // The rows a grant writes, as one figure any change moves.
    QString grants()
    {
        // Roles, role keys, user assignments and the sum of role statuses, joined by slashes.
        // Disabling one enabled role changes no count but raises the last part by 1, which is why
        // the sum is included.
        return QStringLiteral("%1/%2/%3/%4")
            .arg(seed.count(QStringLiteral("SELECT COUNT(*) FROM role")))
            .arg(seed.count(QStringLiteral("SELECT COUNT(*) FROM role_permission")))
            .arg(seed.count(QStringLiteral("SELECT COUNT(*) FROM user_role")))
            .arg(seed.count(QStringLiteral("SELECT COALESCE(SUM(status), 0) FROM role")));
    }
    QList<qint64> rolesOf(qint64 user)
    {
        QList<qint64> out;
        QSqlQuery q(db());
        // Sorted by id so that lists compare directly. Expected lists must therefore name roles in
        // ascending id order, such as auditors before helpers.
        q.prepare(QStringLiteral("SELECT role_id FROM user_role WHERE user_id=? ORDER BY role_id"));
        q.addBindValue(user);
        q.exec();
        while (q.next())
            out << q.value(0).toLongLong();
        return out;
    }
};

// What the manager holds besides "user:manage", how it holds it, and the keys it asks to put into a role.
struct KeyCase {
    const char* name;
    // When empty, no extra role is created and the two fields after it have no effect.
    QStringList extraHeld;
    // Used only for a role of the manager's own tenant; the other-tenant branch does not pass it
    // on.
    int extraRoleStatus;  // 0 enabled, 1 disabled
    bool extraRoleOfOtherTenant;
    QStringList requested;
    const char* err;  // empty: accepted
};

// GoogleTest finds this overload by argument type and prints the case name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class RoleKeysHeld : public GrantRuleTest, public ::testing::WithParamInterface<KeyCase> {};

// In the case of the first lacking key, user:manage is held and passed over, so
// audit:retention_manage is reported. It stands before audit:legal_hold_manage in the request but
// after it alphabetically, so the case also pins down that request order decides.
const std::vector<KeyCase> kKeyCases = {
    {"nothing", {}, 0, false, {}, ""},
    {"its own key", {}, 0, false, {"user:manage"}, ""},
    {"a key it lacks", {}, 0, false, {"audit:read"}, "permission_not_held:audit:read"},
    {"the first key it lacks decides", {}, 0, false,
     {"user:manage", "audit:retention_manage", "audit:legal_hold_manage", "policy:manage", "module:manage",
      "object-storage-recipient:manage"},
     "permission_not_held:audit:retention_manage"},
    {"keys of its second role", {"audit:read", "policy:manage"}, 0, false, {"policy:manage", "audit:read"}, ""},
    {"one key short", {"audit:read"}, 0, false, {"audit:read", "policy:manage"}, "permission_not_held:policy:manage"},
    {"a disabled role holds nothing", {"audit:read"}, 1, false, {"audit:read"}, "permission_not_held:audit:read"},
    {"another tenant's role holds nothing", {"audit:read"}, 0, true, {"audit:read"},
     "permission_not_held:audit:read"},
};

// Test names cannot contain spaces or apostrophes, so each such character becomes an underscore:
// "a key it lacks" turns into a_key_it_lacks. Names must still differ after this, because
// GoogleTest rejects duplicates.
std::string keyCaseName(const ::testing::TestParamInfo<KeyCase>& info)
{
    std::string out;
    // The cast matters because isalnum is undefined for negative char values.
    for (const char c : std::string(info.param.name))
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

TEST_P(RoleKeysHeld, OnRoleCreateAndOnRolePermissionReplace)
{
    const KeyCase& c = GetParam();
    if (!c.extraHeld.isEmpty()) {
        const qint64 extra = c.extraRoleOfOtherTenant
                                 ? seed.tenantRole(other, QStringLiteral("C2"), QStringLiteral("extra"), c.extraHeld)
                                 : seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("extra"), c.extraHeld,
                                                   c.extraRoleStatus);
        // The manager keeps its first role and gains this one. In the other-tenant case the
        // assignment row exists all the same, so the refusal must come from the role's tenant and
        // not from a missing assignment.
        seed.assign(managerId, extra);
    }
    // Starts without keys, so any key found on it later was written by the replace call.
    const qint64 target = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("target"), {});
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const QString keys = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(c.requested)).toJson());
    // Taken after all seeding; otherwise the seeded rows would look like writes of the refused
    // call.
    const QString before = grants();
    const bool accepted = QByteArray(c.err).isEmpty();

    Result r = call(&VyrnPermissionService::roleAdd, manager(),
                    QStringLiteral(R"({"roleKey":"made","name":"Made","permissions":%1})").arg(keys));
    EXPECT_EQ(r.err, QString::fromLatin1(c.err));
    EXPECT_EQ(r.status, accepted ? 200 : 403);
    if (!accepted) {
        EXPECT_EQ(grants(), before) << "a refused create writes nothing";
    }

    r = call(&VyrnPermissionService::rolePermissionSet, manager(),
             QStringLiteral(R"({"roleId":"%1","permissionKeys":%2})").arg(target).arg(keys));
    EXPECT_EQ(r.err, QString::fromLatin1(c.err));
    EXPECT_EQ(r.status, accepted ? 200 : 403);
    const qint64 targetKeys =
        seed.count(QStringLiteral("SELECT COUNT(*) FROM role_permission WHERE role_id=?"), {target});
    // All or nothing: with audit:read held and policy:manage lacking, the target stays at 0 keys
    // rather than receiving the one that is held.
    EXPECT_EQ(targetKeys, accepted ? c.requested.size() : 0);

    // The administrator holds every key of its tenant, whatever its own roles.
    r = call(&VyrnPermissionService::rolePermissionSet, admin(),
             QStringLiteral(R"({"roleId":"%1","permissionKeys":%2})").arg(target).arg(keys));
    // The same keys succeed for the administrator, so the refusals above depend on the caller and
    // not on the keys or the body.
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, RoleKeysHeld, ::testing::ValuesIn(kKeyCases), keyCaseName);

TEST_F(GrantRuleTest, RolesGoOnlyToOthersAndOnlyWithKeysTheCallerHolds)
{
    const qint64 helpers = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("helpers"), {"user:manage"});
    const qint64 empty = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("empty"), {});
    const qint64 userRole = seed.builtinRole(QStringLiteral("user"));
    // Gives the built-in role a key the manager lacks. OR IGNORE keeps an already present row from
    // becoming a seed error.
    seed.exec(QStringLiteral("INSERT OR IGNORE INTO role_permission(role_id, permission_key) VALUES(?, ?)"),
              {userRole, QStringLiteral("object-storage-recipient:send")});
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    // An empty role list yields "roleIds":[], which asks for the removal of every role.
    auto body = [](qint64 user, const QList<qint64>& roles) {
        QStringList ids;
        for (qint64 id : roles)
            ids << QString::number(id);
        return QStringLiteral(R"({"userId":%1,"roleIds":[%2]})").arg(user).arg(ids.join(QLatin1Char(',')));
    };
    // A lacking key is named after the colon, while a change to one's own roles gives the bare
    // code. The last case breaks both rules and expects the bare code, so the own-roles rule takes
    // precedence.
    const struct Case {
        const char* what;
        qint64 target;
        QList<qint64> roles;
        const char* err;
    } refusals[] = {
        {"a role with a key it lacks", bobId, {helpers, auditors}, "permission_not_held:audit:read"},
        {"a built-in role with a key it lacks", bobId, {userRole}, "permission_not_held:object-storage-recipient:send"},
        {"its own roles, even unchanged", managerId, {managers}, "permission_not_held"},
        {"its own roles, even emptied", managerId, {}, "permission_not_held"},
        {"its own roles, widened", managerId, {managers, auditors}, "permission_not_held"},
    };
    for (const Case& c : refusals) {
        const QList<qint64> before = rolesOf(c.target);
        const Result r = call(&VyrnPermissionService::userRoleSet, manager(), body(c.target, c.roles));
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.what;
        EXPECT_EQ(r.status, 403) << c.what;
        // In the first case helpers alone would be allowed, yet it must not be written when
        // auditors is refused.
        EXPECT_EQ(rolesOf(c.target), before) << c.what;
    }

    // Roles whose keys it holds, and roles without keys, go through.
    Result r = call(&VyrnPermissionService::userRoleSet, manager(), body(bobId, {helpers, empty}));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(rolesOf(bobId), (QList<qint64>{helpers, empty}));

    // A role the administrator gave is kept by a manager's change, and may be taken away, but never given anew.
    ASSERT_EQ(call(&VyrnPermissionService::userRoleSet, admin(), body(bobId, {auditors})).status, 200);
    // Only roles the user does not yet have are checked: auditors is already bob's, so its
    // audit:read key does not block adding helpers.
    r = call(&VyrnPermissionService::userRoleSet, manager(), body(bobId, {auditors, helpers}));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(rolesOf(bobId), (QList<qint64>{auditors, helpers}));
    ASSERT_EQ(call(&VyrnPermissionService::userRoleSet, manager(), body(bobId, {helpers})).status, 200);
    // The same body as the accepted one above, now refused because auditors was taken away in
    // between and would count as new.
    r = call(&VyrnPermissionService::userRoleSet, manager(), body(bobId, {auditors, helpers}));
    EXPECT_EQ(r.err, QStringLiteral("permission_not_held:audit:read"));
    EXPECT_EQ(rolesOf(bobId), QList<qint64>{helpers});

    // The administrator gives any role to others, but does not change its own either.
    r = call(&VyrnPermissionService::userRoleSet, admin(), body(managerId, {managers, auditors, userRole}));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(rolesOf(managerId).size(), 3);
    r = call(&VyrnPermissionService::userRoleSet, admin(), body(adminId, {auditors}));
    EXPECT_EQ(r.err, QStringLiteral("permission_not_held"));
    // Also shows that the administrator has no assignment rows here, so its rights in these tests
    // do not come from assigned roles.
    EXPECT_TRUE(rolesOf(adminId).isEmpty());
}

TEST_F(GrantRuleTest, EnablingARoleGrantsItsKeys)
{
    seed.exec(QStringLiteral("UPDATE role SET status=1 WHERE id=?"), {auditors});
    const qint64 helpers =
        seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("helpers"), {"user:manage"}, 1);
    // With bob already assigned, enabling auditors would hand him audit:read without any change to
    // his assignments, which is why enabling is checked like a grant.
    seed.assign(bobId, auditors);
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    auto statusOf = [this](qint64 role) {
        return seed.exec(QStringLiteral("SELECT status FROM role WHERE id=?"), {role}).toInt();
    };

    Result r = call(&VyrnPermissionService::roleMod, manager(), QStringLiteral(R"({"roleId":"%1","status":0})").arg(auditors));
    EXPECT_EQ(r.err, QStringLiteral("permission_not_held:audit:read"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(statusOf(auditors), 1);
    // Renaming or disabling grants nothing.
    r = call(&VyrnPermissionService::roleMod, manager(), QStringLiteral(R"({"roleId":"%1","name":"Aud"})").arg(auditors));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    // The role is already disabled, so this also shows that repeating the current status is
    // accepted.
    r = call(&VyrnPermissionService::roleMod, manager(), QStringLiteral(R"({"roleId":"%1","status":1})").arg(auditors));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    // A role of keys it holds, it enables; the administrator enables any.
    r = call(&VyrnPermissionService::roleMod, manager(), QStringLiteral(R"({"roleId":"%1","status":0})").arg(helpers));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(statusOf(helpers), 0);
    // The same body the manager was refused with, on a role that is still disabled at this point.
    r = call(&VyrnPermissionService::roleMod, admin(), QStringLiteral(R"({"roleId":"%1","status":0})").arg(auditors));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(statusOf(auditors), 0);
}

}  // namespace
