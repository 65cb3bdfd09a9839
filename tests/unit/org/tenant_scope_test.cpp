// Whose data a call may touch: the body's corpId may only repeat the caller's own enterprise (and, on a
// single-tenant node, the configured one), and the caller kinds the services ask about.
#include "core/vyrn_config.h"
#include "org/vyrn_tenant_scope.h"

#include <gtest/gtest.h>

namespace {

// Checks how a caller and a request body are turned into the scope that a call may act in. Two
// builders give a well-formed tenant caller and a platform administrator, and the tests change one
// field or one body member at a time to provoke a given refusal. The scope functions answer
// through a bool, an error code and a status, and these outputs are reused between calls in
// places, so a stale value would show.
AuthUser tenantCaller(const char* role = "user")
{
    AuthUser u;
    u.userId = 5;
    u.tenantId = 3;
    u.corpId = QStringLiteral("1001");
    u.username = QStringLiteral("bob");
    u.role = QString::fromLatin1(role);
    return u;
}

AuthUser platformCaller()
{
    AuthUser u;
    u.userId = 1;
    u.role = QStringLiteral("admin");
    u.plane = QStringLiteral("platform");
    return u;
}

TEST(TenantScope, TenantScopeFromBody)
{
    // The error and status pointers are null here, so the success path has to cope with both being
    // left out.
    AuthUser publicActor;
    ASSERT_TRUE(makePublicExtractActor(3, QStringLiteral("1001"), &publicActor, nullptr, nullptr));
    AuthUser noTenant = tenantCaller();
    // A tenant id of 0 counts as no tenant. This caller and the one without a corp are both
    // refused with missing_tenant_id, even with an empty body.
    noTenant.tenantId = 0;
    AuthUser noCorp = tenantCaller();
    noCorp.corpId.clear();

    // The status column also decides the expected return value: 200 means true, anything else
    // false. In the body, 1001.7 is cut to 1001, where rounding to 1002 would be refused as
    // foreign. A null corpId falls back to the caller's corp, but a blank string is an error of
    // its own (400).
    struct Case {
        const char* name;
        const char* mode;
        const char* configCorp;
        AuthUser caller;
        QJsonObject body;
        int status;
        const char* err;
        const char* corp;
    } cases[] = {
        {"own corp by default", "multi", "", tenantCaller(), {}, 200, "", "1001"},
        {"numeric corp repeats the own one", "multi", "", tenantCaller(), {{"corpId", 1001.7}}, 200, "", "1001"},
        {"trimmed string", "multi", "", tenantCaller(), {{"corpId", " 1001 "}}, 200, "", "1001"},
        {"null means absent", "multi", "", tenantCaller(), {{"corpId", QJsonValue::Null}}, 200, "", "1001"},
        {"blank corp", "multi", "", tenantCaller(), {{"corpId", "   "}}, 400, "missing_corp_id", ""},
        {"foreign corp", "multi", "", tenantCaller(), {{"corpId", "1002"}}, 403, "forbidden", ""},
        {"single node of another corp", "single", "9999", tenantCaller(), {}, 403, "forbidden", ""},
        {"single node of the caller's corp", "single", "1001", tenantCaller(), {}, 200, "", "1001"},
        {"platform account", "multi", "", platformCaller(), {{"corpId", "1001"}}, 403, "missing_tenant_id", ""},
        {"tenant plane without tenant", "multi", "", noTenant, {}, 403, "missing_tenant_id", ""},
        {"tenant plane without corp", "multi", "", noCorp, {}, 403, "missing_tenant_id", ""},
        {"public extract caller", "multi", "", publicActor, {}, 403, "public_actor_forbidden", ""},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh config, so the mode and corp of a single-tenant row cannot reach
        // the next one.
        VyrnConfig config;
        config.tenant.mode = QString::fromLatin1(c.mode);
        config.tenant.corpId = QString::fromLatin1(c.configCorp);
        VyrnTenantScope scope;
        QString err;
        // Starts at a value no row expects, so a success has to write 200 itself.
        int status = 0;
        const bool ok = tenantScopeFromBody(config, c.caller, c.body, &scope, &err, &status);
        EXPECT_EQ(ok, c.status == 200) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err.toStdString(), c.err) << c.name;
        // The scope is compared only after a success. The fixed kind and tenant id 3 hold because
        // each accepted row uses tenantCaller().
        if (ok) {
            EXPECT_EQ(scope.corpId.toStdString(), c.corp) << c.name;
            EXPECT_EQ(scope.kind, QStringLiteral("tenant"));
            EXPECT_EQ(scope.tenantId, 3);
            EXPECT_EQ(scope.actor.username, c.caller.username);
        }
    }
}

TEST(TenantScope, AdminAndPlatformScopes)
{
    VyrnConfig config;
    config.tenant.mode = QStringLiteral("multi");
    QString err;
    int status = 0;
    EXPECT_FALSE(tenantAdminScopeFromBody(config, tenantCaller(), {}, nullptr, &err, &status));
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
    EXPECT_FALSE(tenantAdminScopeFromBody(config, tenantCaller("admin"), {{"corpId", "x"}}, nullptr, &err, &status));
    EXPECT_EQ(err, QStringLiteral("forbidden")) << "the corp check comes first";
    // The status is not reset after the refusals above, so 200 has to be written on success too.
    EXPECT_TRUE(tenantAdminScopeFromBody(config, tenantCaller("admin"), {}, nullptr, &err, &status));
    EXPECT_EQ(status, 200);

    VyrnTenantScope scope;
    // Leftover values are planted so that the platform scope has to overwrite them: "stale" must
    // become empty and 9 must become 0.
    scope.corpId = QStringLiteral("stale");
    scope.tenantId = 9;
    EXPECT_TRUE(platformAdminScope(config, platformCaller(), &scope, &err, &status));
    EXPECT_EQ(scope.kind, QStringLiteral("platform"));
    EXPECT_TRUE(scope.corpId.isEmpty());
    EXPECT_EQ(scope.tenantId, 0);
    EXPECT_FALSE(platformAdminScope(config, tenantCaller("admin"), &scope, &err, &status));
    // The same platform account that passed in multi mode is refused once the node is
    // single-tenant, so this right depends on the config as well as on the caller.
    config.tenant.mode = QStringLiteral("single");
    EXPECT_FALSE(platformAdminScope(config, platformCaller(), &scope, &err, &status));
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
}

TEST(TenantScope, CallerKindsAndPublicActor)
{
    VyrnConfig config;
    config.tenant.mode = QStringLiteral("multi");
    EXPECT_TRUE(isPlatformAdmin(config, platformCaller()));
    AuthUser platformUser = platformCaller();
    platformUser.role = QStringLiteral("Admin");
    EXPECT_FALSE(isPlatformAdmin(config, platformUser)) << "exact comparison";
    // tenantCaller() never sets a plane, so these checks also show that the plane an AuthUser
    // starts with counts as a tenant one.
    EXPECT_TRUE(isTenantUser(tenantCaller()));
    EXPECT_FALSE(isTenantAdmin(tenantCaller()));
    EXPECT_TRUE(isTenantAdmin(tenantCaller("admin")));

    AuthUser out;
    // A field that the function does not own is filled beforehand, to show that it sets members of
    // the existing object rather than replacing the whole of it.
    out.sessionId = QStringLiteral("kept");
    QString err;
    int status = 0;
    ASSERT_TRUE(makePublicExtractActor(4, QStringLiteral("C9"), &out, &err, &status));
    EXPECT_EQ(out.plane, QStringLiteral("public"));
    EXPECT_EQ(out.username, QStringLiteral("public-extract"));
    EXPECT_EQ(out.role, QStringLiteral("public"));
    EXPECT_EQ(out.sessionId, QStringLiteral("kept"));
    // Each pair lacks just one half of the grant, first the tenant id and then the corp, and
    // either gap gives the same error.
    for (auto [tenant, corp] : {std::pair<qint64, const char*>{0, "C9"}, {4, ""}}) {
        EXPECT_FALSE(makePublicExtractActor(tenant, QString::fromLatin1(corp), &out, &err, &status));
        EXPECT_EQ(err, QStringLiteral("missing_public_grant_context"));
        EXPECT_EQ(status, 403);
    }
}

}  // namespace
