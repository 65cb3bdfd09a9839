// Approver power on both engines: the same rows answer the same on SQLite and PostgreSQL for every reason the
// approval workflow accepts a user, and for the policy level texts it reads as naming nothing (malformed, not an
// array, an element that is no object). The check read the levels with SQLite's JSON functions, which made giving
// a user the approver role fail on PostgreSQL.
#include "org/vyrn_approver_power.h"

#include "unit/db/postgresql/project_schemas.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace zulvas_test;

namespace {

struct PowerCase {
    const char* name;
    const char* accountRole;  // bob's account role
    const char* roleKey;      // a tenant role bob holds; "" for none
    int roleStatus;
    const char* workflowLevels;  // an enabled enterprise policy's levels; nullptr for none
    const char* olderLevels;     // an enabled row of the older per-type table; nullptr for none
    bool leads;                  // bob leads an active department
    bool holds;
    // Whether a role of the key "checkers" would carry the power.
    bool checkersCarry;
};

void PrintTo(const PowerCase& c, std::ostream* os)
{
    *os << c.name;
}

const char* const kCheckers = R"([{"actorType":"user","actorRef":"x"},{"actorType":"role","actorRef":"checkers"}])";

const PowerCase kCases[] = {
    {"nothing", "user", "", 0, nullptr, nullptr, false, false, false},
    {"the_approver_role", "user", "auditor", 0, nullptr, nullptr, false, true, false},
    {"a_disabled_approver_role", "user", "auditor", 1, nullptr, nullptr, false, false, false},
    {"a_role_a_policy_names", "user", "checkers", 0, kCheckers, nullptr, false, true, true},
    {"the_account_role_a_policy_names", "checkers", "", 0, kCheckers, nullptr, false, true, true},
    {"a_role_an_older_policy_names_in_the_other_spelling", "user", "checkers", 0, nullptr,
     R"([{"actor_type":"role","actor_ref":"checkers"}])", false, true, true},
    {"a_role_named_only_by_a_user_level", "user", "checkers", 0, R"([{"actorType":"user","actorRef":"checkers"}])",
     nullptr, false, false, false},
    {"a_level_without_type_or_reference_is_the_role_admin", "user", "admin", 0, "[{}]", nullptr, false, true, false},
    {"malformed_levels_name_nothing", "user", "checkers", 0, "[{", nullptr, false, false, false},
    {"a_text_of_array_shape_that_is_no_json_names_nothing", "user", "checkers", 0, "[checkers]", nullptr, false,
     false, false},
    {"levels_that_are_no_array_name_nothing", "user", "checkers", 0,
     R"({"a":{"actorType":"role","actorRef":"checkers"}})", nullptr, false, false, false},
    {"elements_that_are_no_object_name_nothing", "user", "checkers", 0, R"(["checkers",7,null])", nullptr, false,
     false, false},
    {"the_administrator_account", "admin", "", 0, nullptr, nullptr, false, true, false},
    {"leading_a_department", "user", "", 0, nullptr, nullptr, true, true, false},
};

class ApproverPowerOnBothEngines : public ProjectSchemasFixture<::testing::TestWithParam<PowerCase>> {};

TEST_P(ApproverPowerOnBothEngines, AsTheApprovalWorkflowWouldAcceptIt)
{
    const PowerCase& c = GetParam();
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        const qint64 tenant = addTenant(db, QStringLiteral("A1"));
        const qint64 bob = addUser(db, tenant, QStringLiteral("A1"), QStringLiteral("bob"), QLatin1String(c.accountRole));
        qint64 role = 0;
        if (*c.roleKey) {
            role = exec(db, QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, "
                                           "status, created_at, updated_at) VALUES(?, ?, 'tenant', 'A1', ?, 0, ?, 1, "
                                           "1) RETURNING id"),
                        {QLatin1String(c.roleKey), QLatin1String(c.roleKey), tenant, c.roleStatus})
                       .toLongLong();
            exec(db, QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"), {bob, role});
        }
        if (c.workflowLevels)
            exec(db, QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                    "scenario_key, enabled, mandatory, levels_json, options_json, updated_at) "
                                    "VALUES('A1', ?, 'P1', 'enterprise', 'task_send', 1, 0, ?, '{}', 0)"),
                 {tenant, QLatin1String(c.workflowLevels)});
        if (c.olderLevels)
            exec(db, QStringLiteral("INSERT INTO approval_policy(corp_id, tenant_id, policy_id, approval_type, "
                                    "enabled, levels_json, updated_at) VALUES('A1', ?, 'P0', 'task_send', 1, ?, 0)"),
                 {tenant, QLatin1String(c.olderLevels)});
        if (c.leads)
            exec(db, QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, "
                                    "sort_order, leader_user_id, status, created_at, updated_at, leader_revision) "
                                    "VALUES('A1', ?, 'dept_D1', 'D1', 'D', 0, ?, 0, 1, 1, 1)"),
                 {tenant, bob});
        ASSERT_FALSE(HasFailure());

        QString err;
        int status = 200;
        bool holds = !c.holds;
        ASSERT_TRUE(vyrn_approver_power::userHolds(db, tenant, bob, &holds, &err, &status)) << err.toStdString();
        EXPECT_EQ(holds, c.holds);
        if (role > 0) {
            bool carries = false;
            ASSERT_TRUE(vyrn_approver_power::anyRoleCarries(db, tenant, {role}, &carries, &err, &status))
                << err.toStdString();
            // A role carries the power by its key, enabled or not.
            const std::string key(c.roleKey);
            EXPECT_EQ(carries, key == "auditor" || (key == "checkers" && c.checkersCarry) ||
                                   (key == "admin" && c.holds));
        }
        bool carries = !c.checkersCarry;
        ASSERT_TRUE(vyrn_approver_power::roleKeyCarries(db, tenant, QStringLiteral("checkers"), &carries, &err,
                                                        &status))
            << err.toStdString();
        EXPECT_EQ(carries, c.checkersCarry);
        ASSERT_TRUE(vyrn_approver_power::roleKeyCarries(db, tenant, QStringLiteral("auditor"), &carries, &err,
                                                        &status))
            << err.toStdString();
        EXPECT_TRUE(carries);
        // Another tenant's policies give bob nothing there.
        const qint64 other = addTenant(db, QStringLiteral("A2"));
        ASSERT_TRUE(vyrn_approver_power::roleKeyCarries(db, other, QStringLiteral("checkers"), &carries, &err,
                                                        &status))
            << err.toStdString();
        EXPECT_FALSE(carries);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ApproverPowerOnBothEngines, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PowerCase>& info) { return info.param.name; });

}  // namespace
