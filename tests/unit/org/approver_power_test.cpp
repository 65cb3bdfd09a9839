// Who holds approver power: each reason the approval workflow accepts a user (an approver role, a role a policy level
// names, the administrator account, leading a department) makes it hold the power, and lookalikes do not.
#include "org/vyrn_approver_power.h"
#include "support/org_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

// Seeds a small organisation and asks vyrn_approver_power who holds approver power, by user, by
// role ids and by role key. The using lines make base fixture members public, because the setup
// lambdas in kHoldCases are not members and reach the data through an ApproverPowerDb reference.
// Each table row seeds its own case and answers a user id, which the parameterised test passes to
// userHolds. RolesCarryItByTheirKey puts similar policy data to the role questions, with no user
// involved. Seeding failures show up in seed.error(), so it is read before any answer is judged.
class ApproverPowerDb : public zulvas_test::GrantTenantTest {
public:
    using GrantTenantTest::adminId;
    using GrantTenantTest::bobId;
    using GrantTenantTest::other;
    using GrantTenantTest::seed;
    using GrantTenantTest::tenant;

    // The levels text is stored as given, so a row can plant malformed JSON. A table name other
    // than approval_policy lands in the workflow table, and scope matters only there.
    void policy(const QString& table, const QVariant& corp, const QVariant& tenantId, const QString& levels,
                int enabled = 1, const QString& scope = QStringLiteral("enterprise"))
    {
        if (table == QLatin1String("approval_policy"))
            seed.exec(QStringLiteral("INSERT INTO approval_policy(corp_id, tenant_id, policy_id, approval_type, "
                                     "enabled, levels_json, updated_at) VALUES(?, ?, 'P0', 'task_send', ?, ?, 0)"),
                      {corp, tenantId, enabled, levels});
        else
            seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, "
                                     "scope_type, scenario_key, enabled, mandatory, levels_json, options_json, "
                                     "updated_at) VALUES(?, ?, 'P1', ?, 'task_send', ?, 0, ?, '{}', 0)"),
                      {corp, tenantId, scope, enabled, levels});
    }
    // Creates a tenant role with this key, assigns it to Bob and answers his id, so a row can end
    // with this call. Role status 0 is enabled, 1 disabled.
    qint64 bobHolds(const char* roleKey, int roleStatus = 0)
    {
        seed.assign(bobId, seed.tenantRole(tenant, QStringLiteral("C1"), QLatin1String(roleKey), {}, roleStatus));
        return bobId;
    }
};

struct HoldCase {
    const char* name;
    std::function<qint64(ApproverPowerDb&)> setup;  // answers the user to ask about
    bool holds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in HoldCase's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class HoldsApproverPower : public ApproverPowerDb, public ::testing::WithParamInterface<HoldCase> {};

// The role stands in the second level, behind a user level, so a reader that stopped at the first
// level would miss it.
const QString kCheckers =
    QStringLiteral(R"([{"actorType":"user","actorRef":"x"},{"actorType":"role","actorRef":"checkers"}])");
// A null that still carries the integer type, bound as SQL NULL for a policy that belongs to no
// tenant.
const QVariant kNoTenant(QMetaType::fromType<qint64>());

// The names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores.
const HoldCase kHoldCases[] = {
    {"nothing", [](ApproverPowerDb& t) { return t.bobId; }, false},
    {"the_built_in_approver_role",
     [](ApproverPowerDb& t) {
         t.seed.assign(t.bobId, t.seed.builtinRole(QStringLiteral("auditor")));
         return t.bobId;
     },
     true},
    {"a_tenant_role_of_the_approver_key", [](ApproverPowerDb& t) { return t.bobHolds("auditor"); }, true},
    {"a_disabled_approver_role", [](ApproverPowerDb& t) { return t.bobHolds("auditor", 1); }, false},
    {"a_role_an_enterprise_policy_names",
     [](ApproverPowerDb& t) {
         t.policy(QStringLiteral("approval_workflow_policy"), QStringLiteral("C1"), t.tenant, kCheckers);
         return t.bobHolds("checkers");
     },
     true},
    {"a_role_a_disabled_policy_names",
     [](ApproverPowerDb& t) {
         t.policy(QStringLiteral("approval_workflow_policy"), QStringLiteral("C1"), t.tenant, kCheckers, 0);
         return t.bobHolds("checkers");
     },
     false},
    {"a_role_another_tenants_policy_names",
     [](ApproverPowerDb& t) {
         // Bob's role has the key this policy names, but the policy sits in the other tenant, so a
         // matching key is not enough.
         t.policy(QStringLiteral("approval_workflow_policy"), QStringLiteral("C2"), t.other, kCheckers);
         return t.bobHolds("checkers");
     },
     false},
    {"a_role_a_system_policy_names",
     [](ApproverPowerDb& t) {
         t.policy(QStringLiteral("approval_workflow_policy"), QString(""), kNoTenant, kCheckers, 1,
                  QStringLiteral("system"));
         return t.bobHolds("checkers");
     },
     true},
    {"a_role_an_older_policy_names_in_the_other_spelling",
     [](ApproverPowerDb& t) {
         t.policy(QStringLiteral("approval_policy"), QStringLiteral("C1"), t.tenant,
                  QStringLiteral(R"([{"actor_type":"role","actor_ref":"checkers"}])"));
         return t.bobHolds("checkers");
     },
     true},
    {"a_role_named_only_by_a_user_level",
     [](ApproverPowerDb& t) {
         // The reference equals Bob's role key, yet the level's type is user, so the type has to
         // be looked at as well as the reference.
         t.policy(QStringLiteral("approval_workflow_policy"), QStringLiteral("C1"), t.tenant,
                  QStringLiteral(R"([{"actorType":"user","actorRef":"checkers"}])"));
         return t.bobHolds("checkers");
     },
     false},
    {"a_level_without_type_or_reference_is_the_role_admin",
     [](ApproverPowerDb& t) {
         // An empty level falls back to type role and reference admin. Bob is not the
         // administrator account, so the power comes from his role key.
         t.policy(QStringLiteral("approval_workflow_policy"), QStringLiteral("C1"), t.tenant, QStringLiteral("[{}]"));
         return t.bobHolds("admin");
     },
     true},
    {"malformed_levels_name_nothing",
     [](ApproverPowerDb& t) {
         // Unreadable levels must not fail the call: userHolds still has to return true and answer
         // false through its out parameter.
         t.policy(QStringLiteral("approval_workflow_policy"), QStringLiteral("C1"), t.tenant, QStringLiteral("[{"));
         return t.bobHolds("checkers");
     },
     false},
    {"the_administrator_account", [](ApproverPowerDb& t) { return t.adminId; }, true},
    {"leading_a_department",
     [](ApproverPowerDb& t) {
         t.seed.department(t.tenant, QStringLiteral("C1"), QStringLiteral("D1"), QStringLiteral("D"), QString(), 0,
                           t.bobId);
         return t.bobId;
     },
     true},
    {"leading_a_deleted_department",
     [](ApproverPowerDb& t) {
         t.seed.department(t.tenant, QStringLiteral("C1"), QStringLiteral("D1"), QStringLiteral("D"), QString(), 9,
                           t.bobId);
         return t.bobId;
     },
     false},
    {"a_disabled_approver_still_holds_it",
     [](ApproverPowerDb& t) {
         // Status 1 disables the account, not the role. A disabled role gives no power, while a
         // disabled user keeps it.
         t.seed.exec(QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {t.bobId});
         return t.bobHolds("auditor");
     },
     true},
};

TEST_P(HoldsApproverPower, AsTheApprovalWorkflowWouldAcceptIt)
{
    const qint64 userId = GetParam().setup(*this);
    // A failed insert could otherwise let the rows that expect false pass for the wrong reason.
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    // Starts as the opposite of the expected answer, so a call that succeeds without writing it
    // fails the comparison.
    bool holds = !GetParam().holds;
    QString err;
    int status = 200;
    ASSERT_TRUE(vyrn_approver_power::userHolds(db(), tenant, userId, &holds, &err, &status)) << err.toStdString();
    EXPECT_EQ(holds, GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(Cases, HoldsApproverPower, ::testing::ValuesIn(kHoldCases),
                         [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

TEST_F(ApproverPowerDb, RolesCarryItByTheirKey)
{
    policy(QStringLiteral("approval_workflow_policy"), QStringLiteral("C1"), tenant, kCheckers);
    // Status 1 makes the role disabled. That would deny its user the power, but the role questions
    // below must still count it.
    const qint64 checkers = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("checkers"), {}, 1);
    const qint64 builtin = seed.builtinRole(QStringLiteral("auditor"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    QString err;
    int status = 200;
    bool carries = true;
    ASSERT_TRUE(vyrn_approver_power::anyRoleCarries(db(), tenant, {managers, auditors}, &carries, &err, &status));
    EXPECT_FALSE(carries) << "keys are not approver power";
    ASSERT_TRUE(vyrn_approver_power::anyRoleCarries(db(), tenant, {managers, checkers}, &carries, &err, &status));
    EXPECT_TRUE(carries) << "a disabled role still carries it: it can be enabled";
    ASSERT_TRUE(vyrn_approver_power::anyRoleCarries(db(), tenant, {builtin}, &carries, &err, &status));
    EXPECT_TRUE(carries);
    // Same role id, asked under the other tenant: the tenant passed in decides which policies
    // apply.
    ASSERT_TRUE(vyrn_approver_power::anyRoleCarries(db(), other, {checkers}, &carries, &err, &status));
    EXPECT_FALSE(carries) << "the policy is another tenant's";
    ASSERT_TRUE(vyrn_approver_power::roleKeyCarries(db(), tenant, QStringLiteral("checkers"), &carries, &err, &status));
    EXPECT_TRUE(carries);
    ASSERT_TRUE(vyrn_approver_power::roleKeyCarries(db(), tenant, QStringLiteral("helpers"), &carries, &err, &status));
    EXPECT_FALSE(carries);
}

}  // namespace
