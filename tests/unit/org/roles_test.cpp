// Tenant roles: listing, creation, change, permission replacement and deletion, with the refusals a client sees.
#include "core/vyrn_common.h"
#include "org/vyrn_permission.h"
#include "support/org_support.h"
#include "support/test_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace {

using zulvas_test::OrgDbTest;

using zulvas_test::json;

// Runs the role operations as a tenant administrator of C1, with a second tenant present to test
// the boundary between them. Each request goes through call(), which builds a service from the
// current config and caller and returns the reply, error and status together. A test can thus
// switch mode or tenant between two requests by changing config or admin. Results are checked both
// in the reply and by counting rows, so that a refused request is also shown to have stored
// nothing.
class RolesTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        other = seed.tenant(QStringLiteral("C2"));
        AuthUser a;
        a.userId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        a.tenantId = tenant;
        a.corpId = QStringLiteral("C1");
        a.username = QStringLiteral("root");
        a.role = QStringLiteral("admin");
        admin = a;
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    struct Result {
        QJsonObject reply;
        QString err;
        int status = 0;
    };
    using Op = QJsonObject (VyrnPermissionService::*)(const AuthUser&, const QJsonObject&, QString*, int*) const;
    // Takes the operation as a member pointer, so tables can mix changes, permission sets and
    // deletions. The status starts at 200, so a refusal has to set its own.
    Result call(Op op, const QJsonObject& body)
    {
        Result r;
        r.status = 200;
        r.reply = (VyrnPermissionService(config, db()).*op)(admin, body, &r.err, &r.status);
        return r;
    }
    // Counts the tenant-scoped roles of both tenants. Built-in roles are of another scope or must
    // not be seeded as tenant roles, so a test that creates nothing expects 0.
    qint64 roleCount() { return seed.count(QStringLiteral("SELECT COUNT(*) FROM role WHERE scope='tenant'")); }

    qint64 tenant = 0;
    qint64 other = 0;
    // Not constant on purpose: a test may move this caller to the other tenant before its next
    // request.
    AuthUser admin;
};

// Covers a missing key or name, an unknown permission, one that a tenant may not assign, and a
// corp that is not the caller's. In the third row a valid key comes before the unknown one, so a
// role stored with only the valid part would show.
TEST_F(RolesTest, CreateRefusalsWriteNothing)
{
    struct Case {
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {R"({"name":"n"})", 400, "bad_role_request"},
        {R"({"roleKey":"k"})", 400, "bad_role_request"},
        {R"({"roleKey":"k","name":"n","permissions":["audit:read","nope:x"]})", 400, "permission_not_found:nope:x"},
        {R"({"roleKey":"k","name":"n","permissionKeys":"node:manage"})", 403, "permission_not_assignable:node:manage"},
        {R"({"roleKey":"k","name":"n","corpId":"C2"})", 403, "permission_denied"},
    };
    for (const Case& c : cases) {
        const Result r = call(&VyrnPermissionService::roleAdd, json(QString::fromLatin1(c.body)));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body;
        EXPECT_TRUE(r.reply.isEmpty());
    }
    // Counted once after the loop: a single role left behind by one of the refused requests would
    // make this fail.
    EXPECT_EQ(roleCount(), 0);
}

// Follows one creation through trimming, merging and storing, then checks which status values are
// taken over and how far a role key has to be unique.
TEST_F(RolesTest, CreateStoresKeysOnceAndStatusOnlyFromWholeNumbers)
{
    // "key" serves in place of "roleKey" and its padding is removed. The two permission lists are
    // merged, so audit:read, given in both, must come back once.
    Result r = call(&VyrnPermissionService::roleAdd,
                    json(R"({"key":" user ","name":"Users","permissions":["audit:read","user:manage"],
                             "permissionKeys":["audit:read"],"status":"1"})"));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.reply.value("roleKey").toString(), QStringLiteral("user")) << "a tenant role may reuse a built-in key";
    EXPECT_EQ(r.reply.value("scope").toString(), QStringLiteral("tenant"));
    EXPECT_EQ(r.reply.value("corpId").toString(), QStringLiteral("C1"));
    EXPECT_EQ(r.reply.value("tenantId").toString(), QString::number(tenant));
    EXPECT_TRUE(r.reply.value("assignable").toBool());
    // The default of true means that a reply without this member fails too.
    EXPECT_FALSE(r.reply.value("builtin").toBool(true));
    EXPECT_EQ(r.reply.value("status").toInt(), 0) << "a string status stores 0";
    EXPECT_EQ(r.reply.value("permissions").toArray(), (QJsonArray{"audit:read", "user:manage"}));

    // The stored key is the trimmed "user", so this request collides with it although the first
    // one was sent with spaces.
    r = call(&VyrnPermissionService::roleAdd, json(R"({"roleKey":"user","name":"again"})"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.err, QStringLiteral("role_key_exists"));

    // 1.5 is not a whole number and is stored as 0, while 3 is kept as it is; the status is not
    // limited to 0 and 1.
    for (auto [body, stored] : {std::pair{R"({"roleKey":"a","name":"a","status":1.5})", 0},
                                std::pair{R"({"roleKey":"b","name":"b","status":3})", 3}}) {
        r = call(&VyrnPermissionService::roleAdd, json(QString::fromLatin1(body)));
        ASSERT_EQ(r.status, 200) << r.err.toStdString();
        EXPECT_EQ(r.reply.value("status").toInt(), stored) << body;
    }

    // The same key in another tenant is its own role.
    admin.tenantId = other;
    // The corp has to move together with the tenant, since the request names C2 and a caller of C1
    // is refused for that.
    admin.corpId = QStringLiteral("C2");
    config.tenant.mode = QStringLiteral("multi");
    r = call(&VyrnPermissionService::roleAdd, json(R"({"roleKey":"user","name":"Users","corpId":"C2"})"));
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
}

// Checks how a request picks the role it changes, and that roles outside the tenant cannot be
// reached by id or by key.
TEST_F(RolesTest, NamingAndScopeOfChanges)
{
    const qint64 own = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("ops"), {QStringLiteral("audit:read")});
    const qint64 builtin = seed.builtinRole(QStringLiteral("auditor"));
    // Has the same key as the tenant's own role. The later change by key "ops" must therefore find
    // the role through the tenant and not through the key alone.
    const qint64 foreign = seed.tenantRole(other, QStringLiteral("C2"), QStringLiteral("ops"), {});
    // Exists only so that renaming "ops" to "taken" runs into a key in use.
    seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("taken"), {});

    struct Case {
        Op op;
        QString body;
        int status;
        const char* err;
    } cases[] = {
        {&VyrnPermissionService::roleMod, QStringLiteral(R"({"roleId":"%1","name":"x"})").arg(builtin), 403,
         "role_scope_forbidden"},
        {&VyrnPermissionService::rolePermissionSet, QStringLiteral(R"({"id":%1})").arg(foreign), 403,
         "role_scope_forbidden"},
        {&VyrnPermissionService::roleDel, QStringLiteral(R"({"roleKey":"auditor"})"), 404, "role_not_found"},
        {&VyrnPermissionService::roleMod, QStringLiteral(R"({"roleId":"x7","name":"x"})"), 404, "role_not_found"},
        {&VyrnPermissionService::roleMod, QStringLiteral(R"({"name":"x"})"), 400, "missing_role_id"},
        {&VyrnPermissionService::roleMod, QStringLiteral(R"({"roleId":%1})").arg(own), 400, "bad_role_request"},
        {&VyrnPermissionService::roleMod, QStringLiteral(R"({"roleId":%1,"roleKey":"taken"})").arg(own), 409,
         "role_key_exists"},
        {&VyrnPermissionService::rolePermissionSet,
         QStringLiteral(R"({"roleId":%1,"permissions":["supervision:read"]})").arg(own), 403,
         "permission_not_assignable:supervision:read"},
    };
    // A built-in or foreign role named by id gives 403, and a built-in one named by key gives 404.
    // A change that names a role by id but carries nothing to change is a bad request.
    for (const Case& c : cases) {
        const Result r = call(c.op, json(c.body));
        EXPECT_EQ(r.status, c.status) << c.body.toStdString();
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body.toStdString();
    }
    // The role still has its single key, so the refused permission set did not clear the old keys
    // before it failed.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM role_permission WHERE role_id=?"), {own}), 1);

    // Named by its key alone, the role keeps that key; a null status enables it.
    seed.exec(QStringLiteral("UPDATE role SET status=1 WHERE id=?"), {own});
    Result r = call(&VyrnPermissionService::roleMod, json(R"({"roleKey":"ops","name":"Operators","status":null})"));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.reply.value("roleKey").toString(), QStringLiteral("ops"));
    EXPECT_EQ(r.reply.value("name").toString(), QStringLiteral("Operators"));
    EXPECT_EQ(r.reply.value("status").toInt(), 0);
    // With an id present, "key" is the new key of the role and no longer the way to find it. The
    // status 2 is stored unchanged.
    r = call(&VyrnPermissionService::roleMod, json(QStringLiteral(R"({"id":%1,"key":"ops2","status":2})").arg(own)));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.reply.value("roleKey").toString(), QStringLiteral("ops2"));
    EXPECT_EQ(r.reply.value("status").toInt(), 2);
}

// Setting permissions replaces the whole list instead of adding to it, and a role cannot be
// deleted while it is assigned to a user.
TEST_F(RolesTest, PermissionSetReplacesAndDeleteRefusesRolesInUse)
{
    const qint64 role = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("ops"),
                                        {QStringLiteral("audit:read"), QStringLiteral("policy:manage")});
    // Both lists are read, and one unknown key fails the whole request even though user:manage is
    // valid.
    Result r = call(&VyrnPermissionService::rolePermissionSet,
                    json(QStringLiteral(R"({"roleId":%1,"permissions":"user:manage","permissionKeys":[7.9]})").arg(role)));
    EXPECT_EQ(r.status, 400) << "7.9 is read as the key 7, which the catalogue lacks";
    EXPECT_EQ(r.err, QStringLiteral("permission_not_found:7"));

    // A plain string counts as a list of one. The two seeded keys are gone afterwards, as the
    // reply shows.
    r = call(&VyrnPermissionService::rolePermissionSet,
             json(QStringLiteral(R"({"roleId":%1,"permissions":"user:manage"})").arg(role)));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.reply.value("permissions").toArray(), QJsonArray{"user:manage"});
    // A request without a list is an empty list and not a no-op: it removes the role's remaining
    // permissions.
    r = call(&VyrnPermissionService::rolePermissionSet, json(QStringLiteral(R"({"roleId":%1})").arg(role)));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_TRUE(r.reply.value("permissions").toArray().isEmpty());

    // The user is disabled (status 1), yet the assignment still blocks the deletion.
    const qint64 disabledUser = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("gone"), QStringLiteral("user"), 1);
    seed.assign(disabledUser, role);
    r = call(&VyrnPermissionService::roleDel, json(QStringLiteral(R"({"roleId":%1})").arg(role)));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.err, QStringLiteral("role_in_use"));
    EXPECT_EQ(roleCount(), 1);

    // Removes the assignment directly, so that the same role can now be deleted, this time named
    // by its key.
    seed.exec(QStringLiteral("DELETE FROM user_role WHERE role_id=?"), {role});
    r = call(&VyrnPermissionService::roleDel, json(QStringLiteral(R"({"roleKey":"ops"})")));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_TRUE(r.reply.value("deleted").toBool());
    // The id in the reply is that of the role seeded above, which shows that the key led to the
    // right row.
    EXPECT_EQ(r.reply.value("roleId").toString(), QString::number(role));
    EXPECT_EQ(roleCount(), 0);
}

// Checks what a list contains by default, how the keyword is matched and who may ask for it.
TEST_F(RolesTest, ListFiltersAndShapes)
{
    // This key and the next differ only where one has a percent sign. As an SQL wildcard "%" would
    // match both, so the pair shows whether the keyword is taken literally.
    seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("a%b"), {});
    seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("axb"), {});
    seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("off"), {}, 1);
    seed.tenantRole(other, QStringLiteral("C2"), QStringLiteral("theirs"), {});
    // Keeps the order of the reply, so the comparisons below check sorting as well as content.
    auto keys = [](const QJsonObject& reply) {
        QStringList out;
        for (const QJsonValue& v : reply.value("items").toArray())
            out << v.toObject().value("roleKey").toString();
        return out;
    };

    Result r = call(&VyrnPermissionService::roles, {});
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The built-in roles come first and the tenant's own after them, each group sorted by key. The
    // disabled "off" and the other tenant's "theirs" are missing.
    EXPECT_EQ(keys(r.reply), (QStringList{"auditor", "system_admin", "user", "a%b", "axb"}));
    EXPECT_EQ(r.reply.value("total").toInt(), r.reply.value("items").toArray().size());
    EXPECT_EQ(r.reply.value("roles"), r.reply.value("items"));
    EXPECT_EQ(r.reply.value("corpId").toString(), QStringLiteral("C1"));
    for (const QJsonValue& v : r.reply.value("items").toArray()) {
        const QJsonObject role = v.toObject();
        // system_admin is shown in the list, but it is the one entry marked as not assignable.
        EXPECT_EQ(role.value("assignable").toBool(), role.value("roleKey").toString() != QLatin1String("system_admin"));
    }
    const QJsonArray assignable = r.reply.value("assignablePermissions").toArray();
    EXPECT_TRUE(assignable.contains(QStringLiteral("user:manage")));
    EXPECT_FALSE(assignable.contains(QStringLiteral("node:manage")));

    EXPECT_EQ(keys(call(&VyrnPermissionService::roles, json(R"({"keyword":"%"})")).reply), QStringList{"a%b"});
    EXPECT_EQ(keys(call(&VyrnPermissionService::roles, json(R"({"keyword":"_"})")).reply), QStringList{"system_admin"})
        << "\"_\" matches only itself";
    // Only a JSON true switches the disabled roles on; the string "true" and the number 1 are
    // ignored.
    for (const char* flag : {R"({"includeDisabled":"true"})", R"({"includeDisabled":1})"})
        EXPECT_FALSE(keys(call(&VyrnPermissionService::roles, json(flag)).reply).contains(QStringLiteral("off"))) << flag;
    EXPECT_TRUE(keys(call(&VyrnPermissionService::roles, json(R"({"includeDisabled":true})")).reply)
                    .contains(QStringLiteral("off")));

    // The same user id with an ordinary role, so it is the lost administrator role that causes the
    // refusal.
    AuthUser ordinary = admin;
    ordinary.role = QStringLiteral("user");
    QString err;
    int status = 0;
    EXPECT_TRUE(VyrnPermissionService(config, db()).roles(ordinary, {}, &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
}

}  // namespace

namespace {

// Permission-key lists are bounded by the catalogue: a longer list is refused before any key is looked up, while
// repeats of the same keys cost nothing and change nothing.
TEST_F(RolesTest, PermissionListsLongerThanTheCatalogueAreRefused)
{
    // The bound is read from the database, so the test stays valid when permissions are added to
    // the catalogue.
    const qint64 catalogue = seed.count(QStringLiteral("SELECT COUNT(*) FROM permission"));
    ASSERT_GT(catalogue, 0);
    QJsonArray distinct80k;
    for (int i = 0; i < 80000; ++i)
        distinct80k.append(QStringLiteral("k%1").arg(i));
    // The smallest list that is too long: each catalogue key once, plus one.
    QJsonArray wholeCataloguePlusOne;
    {
        // The inner block ends this query before the requests below start writing, so no open read
        // is left on the connection.
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT permission_key FROM permission")));
        while (q.next())
            wholeCataloguePlusOne.append(q.value(0).toString());
        // This key is unknown, yet the expected error is too_many_permission_keys and not
        // permission_not_found, which shows that the length is checked before the lookup.
        wholeCataloguePlusOne.append(QStringLiteral("not:in-catalogue"));
    }
    // Far longer than the catalogue, but only two different keys once the padding is trimmed, so
    // the limit must apply to the distinct keys.
    QJsonArray repeated80k;
    for (int i = 0; i < 80000; ++i)
        repeated80k.append(i % 2 ? QStringLiteral("audit:read") : QStringLiteral(" user:manage "));

    const qint64 roleId = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("existing"),
                                          {QStringLiteral("audit:read")});
    struct Case {
        const char* name;
        QJsonArray keys;
        int status;
        const char* err;
    } cases[] = {
        {"80,000 distinct keys", distinct80k, 400, "too_many_permission_keys"},
        {"the catalogue and one more", wholeCataloguePlusOne, 400, "too_many_permission_keys"},
        {"80,000 repeats of two keys", repeated80k, 200, ""},
    };
    int created = 0;
    for (const Case& c : cases) {
        // The number rises only after a success. Both refused rows try "r0", and the accepted row
        // can still use it, which would fail if a refusal had stored the role.
        const QString key = QStringLiteral("r%1").arg(created);
        Result add = call(&VyrnPermissionService::roleAdd,
                          QJsonObject{{"roleKey", key}, {"name", "n"}, {"permissions", c.keys}});
        EXPECT_EQ(add.status, c.status) << c.name;
        EXPECT_EQ(add.err, QString::fromLatin1(c.err)) << c.name;
        // The same list goes through the other operation and under the other member name, so both
        // ways in are held to the limit.
        Result set = call(&VyrnPermissionService::rolePermissionSet,
                          QJsonObject{{"roleId", roleId}, {"permissionKeys", c.keys}});
        EXPECT_EQ(set.status, c.status) << c.name;
        EXPECT_EQ(set.err, QString::fromLatin1(c.err)) << c.name;
        if (c.status == 200) {
            ++created;
            // The list begins with user:manage, but the reply begins with audit:read, so the reply
            // is sorted and does not follow the order of the request.
            EXPECT_EQ(add.reply.value("permissions").toArray(), (QJsonArray{"audit:read", "user:manage"})) << c.name;
        }
    }
    // One role seeded above plus the one accepted creation gives 2.
    EXPECT_EQ(roleCount(), 1 + created);
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM role_permission WHERE role_id=%1").arg(roleId)), 2)
        << "only the accepted replacement changed the existing role";
}

// Checks the order of the result on a large list, then the form with a limit and an output list.
TEST(JsonUniqueStringsBound, FirstSeenOrderAndLimit)
{
    // 5,000 distinct strings, each given twice, in a scrambled order: the result keeps the order of first sight.
    QJsonArray items;
    QStringList expected;
    for (int i = 0; i < 5000; ++i) {
        // 7919 and 5000 have no common factor, so i from 0 to 4999 gives each number below 5000
        // once: 0, 2919, 838 and so on. The largest product is about 39.6 million, which fits an
        // int.
        const QString s = QString::number((i * 7919) % 5000);
        expected.append(s);
        items.append(s);
        // The padded copy is the same string after trimming, so the 10,000 entries hold 5,000
        // distinct ones.
        items.append(QStringLiteral(" %1 ").arg(s));
    }
    const QJsonObject body{{"list", items}};
    EXPECT_EQ(jsonUniqueStrings(body, {QStringLiteral("list")}), expected);

    // -1 means no limit. 5000 is just enough, because repeats do not count, and 4999 is one too
    // few.
    struct Case {
        int limit;
        bool ok;
    } cases[] = {{-1, true}, {5000, true}, {4999, false}, {0, false}};
    for (const Case& c : cases) {
        // On a refusal the output keeps its old content, with no partial list written to it. On
        // success the old content is replaced and not added to.
        QStringList out{QStringLiteral("untouched")};
        EXPECT_EQ(jsonUniqueStrings(body, {QStringLiteral("list")}, c.limit, &out), c.ok) << c.limit;
        EXPECT_EQ(out, c.ok ? expected : QStringList{QStringLiteral("untouched")}) << c.limit;
    }
    QStringList none;
    // A limit of 0 still accepts this list, since empty strings, blanks and booleans are dropped
    // and do not count toward it.
    EXPECT_TRUE(jsonUniqueStrings(QJsonObject{{"list", QJsonArray{"", " ", true}}}, {QStringLiteral("list")}, 0, &none));
    EXPECT_TRUE(none.isEmpty());
}

}  // namespace
