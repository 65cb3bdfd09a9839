// The tenant scope of the approval routes and the administrator check: refusals carry plain codes, and a
// successful scope names the caller's corp and tenant.
#include "approval_fixture.h"

#include <gtest/gtest.h>

namespace {

using zulvas_test::ApprovalDbTest;
using zulvas_test::jsonObject;

// One caller with the expected outcome of two separate checks, since the same caller may pass the
// scope check and still be refused as administrator.
struct ScopeCase {
    // Becomes the last part of the test name, so it must be unique and use only letters, digits
    // and underscores.
    const char* name;
    const char* plane;
    qint64 tenantId;  // -1: the fixture's tenant
    const char* role;
    const char* body;        // for resolveApprovalScope
    const char* adminCorp;   // for requireApprovalAdmin
    qint64 adminTenantDelta; // added to the fixture's tenant for requireApprovalAdmin
    const char* scopeCode;   // "" when resolveApprovalScope succeeds
    int scopeStatus;
    const char* adminCode;   // "" when requireApprovalAdmin succeeds
    int adminStatus;
};

// Takes the parameter through WithParamInterface because the database fixture already supplies the
// gtest base class.
class ApprovalScopeTest : public ApprovalDbTest, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(ApprovalScopeTest, RefusesWithPlainCodes)
{
    const ScopeCase c = GetParam();
    AuthUser who = caller(7, QString::fromUtf8(c.role), c.tenantId);
    who.plane = QString::fromUtf8(c.plane);
    const VyrnApprovalService svc = service();

    // Marker values that a successful scope must replace; after a refusal the corp must still read
    // "unchanged".
    QString corp = QStringLiteral("unchanged");
    qint64 tenantOut = -5;
    QString err;
    int status = 0;
    const bool ok = svc.resolveApprovalScope(who, jsonObject(c.body), &corp, &tenantOut, &err, &status);
    EXPECT_EQ(err, QString::fromUtf8(c.scopeCode));
    if (*c.scopeCode) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(status, c.scopeStatus);
        EXPECT_EQ(corp, QStringLiteral("unchanged"));
    } else {
        EXPECT_TRUE(ok);
        EXPECT_EQ(corp, QStringLiteral("C1"));
        EXPECT_EQ(tenantOut, tenant);
    }

    // Cleared so that the administrator check is judged only by what it writes itself.
    err.clear();
    status = 0;
    const bool admin = svc.requireApprovalAdmin(who, QString::fromUtf8(c.adminCorp), tenant + c.adminTenantDelta,
                                                &err, &status);
    EXPECT_EQ(admin, *c.adminCode == 0);
    EXPECT_EQ(err, QString::fromUtf8(c.adminCode));
    if (*c.adminCode) {
        EXPECT_EQ(status, c.adminStatus);
    }
}

// The public row has the admin role and the right corp and tenant, so its plane alone causes the
// refusal. A body without corpId falls back to the caller's corp C1, while a corpId of spaces is
// refused as missing. With a delta of 1 the administrator check is asked about a tenant that is
// not the caller's and answers missing_tenant_id, although the scope check passes.
INSTANTIATE_TEST_SUITE_P(
    Callers, ApprovalScopeTest,
    ::testing::Values(
        ScopeCase{"public", "public", -1, "admin", "{}", "C1", 0, "public_actor_forbidden", 403,
                  "public_actor_forbidden", 403},
        ScopeCase{"no_tenant", "tenant", 0, "admin", "{}", "C1", 0, "missing_tenant_id", 403, "missing_tenant_id",
                  403},
        ScopeCase{"blank_corp", "tenant", -1, "admin", R"({"corpId":" "})", "", 0, "missing_corp_id", 400,
                  "missing_corp_id", 400},
        ScopeCase{"other_corp", "tenant", -1, "admin", R"({"corpId":"C2"})", "C2", 0, "forbidden", 403, "forbidden",
                  403},
        ScopeCase{"not_admin", "tenant", -1, "user", "{}", "C1", 0, "", 0, "permission_denied", 403},
        ScopeCase{"admin_of_another_tenant", "tenant", -1, "admin", R"({"corpId":"C1"})", "C1", 1, "", 0,
                  "missing_tenant_id", 403},
        ScopeCase{"admin", "tenant", -1, "admin", "{}", "C1", 0, "", 0, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
