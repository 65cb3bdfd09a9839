// Who may make, unmake or take over an approver: every road to approver power (a role, a role a policy level names,
// a new or changed role, leadership, a leader's title, an import) and every change to a user holding it (password,
// mobile, e-mail, IP whitelist, status, name, deletion) is refused to a user manager without that power, with one code and nothing written, and
// open to the tenant administrator and to a manager who is an approver itself.
#include "user_admin_fixture.h"

#include "admin/vyrn_directory_import.h"
#include "org/vyrn_org_service.h"
#include "org/vyrn_permission.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <functional>
#include <ostream>

namespace {

using admin_test::json;
using admin_test::Result;
using admin_test::UserAdminTest;

// Tries every listed way of gaining, removing or taking over approver power as three different
// callers. allCases() pairs each road with each caller, and the parameterised test prepares the
// road, takes a text snapshot of the affected tables, acts, and compares the snapshot again. The
// roads are data whose functions receive the running fixture, so they reach the services and the
// seeded users through its public members. A last test on the plain fixture checks the opposite:
// which changes a user manager may still make.
enum class Who { Manager, ApproverManager, Administrator };

// Declared early because the functions in Road take the fixture, while the fixture needs the
// complete Case as its parameter type.
class ApproverRoads;

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// An empty setup means the fixture's own data is enough.
struct Road {
    const char* name;
    std::function<void(ApproverRoads&)> setup;
    std::function<Result(ApproverRoads&, const AuthUser&)> act;
};

struct Case {
    Road road;
    Who who;
};

// Indexed by the value of Who, so the order must follow the enumerators: ApproverManager is 1 and
// picks the second name.
const char* const kWhoNames[] = {"Manager", "ApproverManager", "Administrator"};

// GoogleTest finds this by argument type and uses it to show the parameter. Without it the case
// would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.road.name << " by " << kWhoNames[int(c.who)]; }

// Adds WithParamInterface instead of deriving from TestWithParam, because UserAdminTest already
// brings in the GoogleTest base class.
class ApproverRoads : public UserAdminTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        UserAdminTest::SetUp();
        auditorRole = seed.builtinRole(QStringLiteral("auditor"));
        // A user manager that is an approver itself.
        approverManagerId = seed.user(tenant, corp, QStringLiteral("amgr"));
        seed.assign(approverManagerId, roleIdOf("usermgr"));
        // Holding both roles separates the two questions: this caller may manage users just as
        // manager() does, and differs in being an approver too.
        seed.assign(approverManagerId, auditorRole);
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

public:
    using UserAdminTest::corp;
    using UserAdminTest::lead;
    using UserAdminTest::plainId;
    using UserAdminTest::remove;
    using UserAdminTest::scalar;
    using UserAdminTest::seed;
    using UserAdminTest::tenant;
    using UserAdminTest::update;

    AuthUser approverManager() const { return caller(approverManagerId, "amgr"); }
    // The sort key is 0 for a role with a tenant and 1 for one without, so the tenant's own role
    // wins when both carry the key. An unknown key gives 0.
    qint64 roleIdOf(const char* key)
    {
        return scalar(QStringLiteral("SELECT id FROM role WHERE role_key=? ORDER BY tenant_id IS NULL LIMIT 1"),
                      {QLatin1String(key)})
            .toLongLong();
    }
    // A policy of the tenant whose one level is the role "checkers".
    void checkersPolicy()
    {
        // The level names the role by its key, not its id, so the policy can be stored before such
        // a role exists. The road that creates the role afterwards depends on that.
        scalar(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                              "scenario_key, enabled, mandatory, levels_json, options_json, updated_at) VALUES(?, ?, "
                              "'P1', 'enterprise', 'task_send', 1, 0, '[{\"actorType\":\"role\",\"actorRef\":"
                              "\"checkers\"}]', '{}', 0)"),
               {corp, tenant});
    }
    // Returns the new role's id, so a road can assign it to a user straight away.
    qint64 checkersRole() { return seed.tenantRole(tenant, corp, QStringLiteral("checkers"), {}); }
    void plainApproves() { seed.assign(plainId, auditorRole); }

    // The permission operations used by the roads share this signature, so a pointer to the member
    // selects one. The status starts at 200 in case a success does not write it.
    Result roles(QJsonObject (VyrnPermissionService::*op)(const AuthUser&, const QJsonObject&, QString*, int*) const,
                 const AuthUser& who, const QJsonObject& body)
    {
        Result r;
        r.status = 200;
        r.data = (VyrnPermissionService(config, db()).*op)(who, body, &r.err, &r.status);
        return r;
    }
    Result leaders(const AuthUser& who, const QJsonObject& body)
    {
        Result r;
        r.status = 200;
        r.data = VyrnOrgService(config, db()).departmentLeadersUpdate(who, body, &r.err, &r.status);
        return r;
    }
    Result import(const AuthUser& who, const QJsonObject& row)
    {
        // A complete, valid row that gives no approver power by itself. Each import road overrides
        // only the fields under test, so a refusal can be put down to those.
        QJsonObject full{{"username", "newbie"}, {"displayName", "newbie"}, {"mobile", ""}, {"email", ""},
                         {"status", "0"}, {"role", "user"}, {"userLevel", 1}, {"department", ""},
                         {"responsibleDepartments", ""}, {"titleId", ""}, {"titleName", ""},
                         {"departmentLeader", false}, {"auditor", false}, {"ipWhitelist", ""},
                         {"password", "Passw0rd1"}, {"confirmPassword", "Passw0rd1"}};
        // insert() replaces the value of a key that is already there.
        for (auto it = row.begin(); it != row.end(); ++it)
            full.insert(it.key(), it.value());
        Result r;
        r.status = 200;
        r.data = VyrnDirectoryImportService(config, db())
                     .directoryImport(who, QJsonObject{{"rows", QJsonArray{full}}}, &r.err, &r.status);
        return r;
    }
    // Everything a road could change, as one text.
    QString state()
    {
        // The inner ORDER BY keeps the lists in a steady order, so unchanged tables give equal
        // texts. In SQLite joining NULL to text gives NULL, hence the COALESCE around optional
        // columns and around the profile list, which may be empty. The first four lists have no
        // such cover and rely on the fixture having at least one row in each table. Access
        // policies are only counted, which is enough to notice an added one.
        return scalar(QStringLiteral(
                          "SELECT (SELECT group_concat(x, ';') FROM (SELECT user_id || ':' || role_id AS x FROM "
                          "user_role ORDER BY 1)) || '|' || (SELECT group_concat(x, ';') FROM (SELECT id || ':' || "
                          "role_key || ':' || status AS x FROM role ORDER BY id)) || '|' || (SELECT group_concat(x, "
                          "';') FROM (SELECT dept_code || ':' || COALESCE(leader_user_id, 0) AS x FROM org_department "
                          "ORDER BY 1)) || '|' || (SELECT group_concat(x, ';') FROM (SELECT username || ':' || status "
                          "|| ':' || COALESCE(display_name, '') || ':' || hex(password_hash) || ':' || "
                          "COALESCE(mobile, '') || ':' || COALESCE(email, '') AS x FROM app_user ORDER "
                          "BY id)) || '|' || COALESCE((SELECT group_concat(x, ';') FROM (SELECT user_id || ':' || "
                          "COALESCE(title_name, '') AS x FROM user_org_profile ORDER BY 1)), '') || '|' || "
                          "(SELECT COUNT(*) FROM access_policy)"))
            .toString();
    }

    qint64 auditorRole = 0;
    qint64 approverManagerId = 0;
};

// Setup runs before the snapshot, so what it writes does not count as a change. Each act must
// alter something that state() reads, since the permitted callers are required to change the
// snapshot. A new road that touches another column needs state() extended as well.
const Road kRoads[] = {
    {"GivingTheApproverRole", nullptr,
     [](ApproverRoads& t, const AuthUser& who) {
         return t.roles(&VyrnPermissionService::userRoleSet, who,
                        QJsonObject{{"userId", t.plainId}, {"roles", "auditor"}});
     }},
    {"TakingTheApproverRoleAway", [](ApproverRoads& t) { t.plainApproves(); },
     [](ApproverRoads& t, const AuthUser& who) {
         // The list sent replaces the user's roles, so an empty one takes away the approver role
         // given in setup.
         return t.roles(&VyrnPermissionService::userRoleSet, who,
                        QJsonObject{{"userId", t.plainId}, {"roles", QJsonArray()}});
     }},
    {"GivingARoleAPolicyLevelNames",
     [](ApproverRoads& t) {
         t.checkersRole();
         t.checkersPolicy();
     },
     [](ApproverRoads& t, const AuthUser& who) {
         return t.roles(&VyrnPermissionService::userRoleSet, who,
                        QJsonObject{{"userId", t.plainId}, {"roles", "checkers"}});
     }},
    {"GivingARoleAnOlderPolicyNames",
     [](ApproverRoads& t) {
         t.checkersRole();
         // This policy sits in another table and spells its level fields actor_type and actor_ref,
         // where checkersPolicy() uses actorType and actorRef. A check that reads only one form
         // would let this road through.
         t.scalar(QStringLiteral("INSERT INTO approval_policy(corp_id, tenant_id, policy_id, approval_type, enabled, "
                                 "levels_json, updated_at) VALUES(?, ?, 'P0', 'task_send', 1, "
                                 "'[{\"actor_type\":\"role\",\"actor_ref\":\"checkers\"}]', 0)"),
                  {t.corp, t.tenant});
     },
     [](ApproverRoads& t, const AuthUser& who) {
         return t.roles(&VyrnPermissionService::userRoleSet, who,
                        QJsonObject{{"userId", t.plainId}, {"roles", "checkers"}});
     }},
    {"CreatingARoleOfTheApproverKey", nullptr,
     [](ApproverRoads& t, const AuthUser& who) {
         // Nobody holds the new role yet. Creating one under the approver key is already refused
         // to the manager.
         return t.roles(&VyrnPermissionService::roleAdd, who, QJsonObject{{"roleKey", "auditor"}, {"name", "Mine"}});
     }},
    {"CreatingARoleAPolicyLevelNames", [](ApproverRoads& t) { t.checkersPolicy(); },
     [](ApproverRoads& t, const AuthUser& who) {
         // No role called checkers exists at this point, only a policy waiting for that key.
         return t.roles(&VyrnPermissionService::roleAdd, who, QJsonObject{{"roleKey", "checkers"}, {"name", "C"}});
     }},
    {"RenamingARoleToTheApproverKey",
     [](ApproverRoads& t) { t.seed.tenantRole(t.tenant, t.corp, QStringLiteral("helpers"), {}); },
     [](ApproverRoads& t, const AuthUser& who) {
         // The role starts as plain helpers, which no policy names, so the new key alone turns it
         // into an approver role.
         return t.roles(&VyrnPermissionService::roleMod, who,
                        QJsonObject{{"roleId", QString::number(t.roleIdOf("helpers"))}, {"roleKey", "auditor"}});
     }},
    {"DisablingAnApproverRole",
     [](ApproverRoads& t) {
         t.seed.assign(t.plainId, t.checkersRole());
         t.checkersPolicy();
     },
     [](ApproverRoads& t, const AuthUser& who) {
         // This road removes power instead of granting it: status 1 switches off a role that the
         // plain user holds and a policy level relies on.
         return t.roles(&VyrnPermissionService::roleMod, who,
                        QJsonObject{{"roleId", QString::number(t.roleIdOf("checkers"))}, {"status", 1}});
     }},
    {"MakingALeader", nullptr,
     [](ApproverRoads& t, const AuthUser& who) {
         // The revision goes with the seeded state: 1 for the department as the fixture leaves it,
         // and 3 in the next road, after lead() has run. Changing how the fixture seeds leaders
         // means changing these numbers.
         return t.leaders(who, json(QStringLiteral(R"({"userId":%1,"departmentIds":["dept_D02"],)"
                                                   R"("leaderRevisionByDepartment":{"dept_D02":1}})")
                                        .arg(t.plainId)
                                        .toUtf8()
                                        .constData()));
     }},
    {"UnmakingALeader", [](ApproverRoads& t) { t.lead("D02", t.plainId); },
     [](ApproverRoads& t, const AuthUser& who) {
         // An empty department list means the user leads nothing any more, yet the department
         // being left still has to appear in the revision map.
         return t.leaders(who, json(QStringLiteral(R"({"userId":%1,"departmentIds":[],)"
                                                   R"("leaderRevisionByDepartment":{"dept_D02":3}})")
                                        .arg(t.plainId)
                                        .toUtf8()
                                        .constData()));
     }},
    {"MakingALeaderThroughTheUserRow", nullptr,
     [](ApproverRoads& t, const AuthUser& who) {
         // Reaches leadership through the general user update instead of the leaders operation, so
         // the check has to cover both entrances.
         return t.update(json(R"({"id":"plain","responsibleDepartmentIds":["dept_D03"],)"
                              R"("leaderRevisionByDepartment":{"dept_D03":1}})"),
                         who);
     }},
    {"RetitlingALeader", [](ApproverRoads& t) { t.lead("D02", t.plainId); },
     [](ApproverRoads& t, const AuthUser& who) {
         // Setup makes the user a leader first, because a title matters only then. The last test
         // sets a title on an ordinary user and is let through.
         return t.update(json(R"({"id":"plain","titleName":"Chief"})"), who);
     }},
    {"DisablingAnApprover", [](ApproverRoads& t) { t.plainApproves(); },
     [](ApproverRoads& t, const AuthUser& who) { return t.update(json(R"({"id":"plain","status":"1"})"), who); }},
    {"RenamingAnApprover", [](ApproverRoads& t) { t.plainApproves(); },
     [](ApproverRoads& t, const AuthUser& who) { return t.update(json(R"({"id":"plain","name":"Someone"})"), who); }},
    {"ResettingAnApproversPassword", [](ApproverRoads& t) { t.plainApproves(); },
     [](ApproverRoads& t, const AuthUser& who) {
         return t.update(json(R"({"id":"plain","passwd":"Taken-over-1"})"), who);
     }},
    {"ResettingALeadersPassword", [](ApproverRoads& t) { t.lead("D02", t.plainId); },
     [](ApproverRoads& t, const AuthUser& who) {
         // The same request as in the road before, but here the power comes from leading a
         // department and not from a role, so both sources must be recognised.
         return t.update(json(R"({"id":"plain","passwd":"Taken-over-1"})"), who);
     }},
    // The mobile is where the approver's sign-in codes go, the e-mail where it is reached, the whitelist where it
    // may sign in from: each hands the account to whoever sets it.
    {"ChangingAnApproversMobile", [](ApproverRoads& t) { t.plainApproves(); },
     [](ApproverRoads& t, const AuthUser& who) {
         return t.update(json(R"({"id":"plain","mobile":"13800138000"})"), who);
     }},
    {"ChangingAnApproversEmail", [](ApproverRoads& t) { t.plainApproves(); },
     [](ApproverRoads& t, const AuthUser& who) {
         return t.update(json(R"({"id":"plain","email":"taken@example.com"})"), who);
     }},
    {"PuttingAnApproverOnAnIpWhitelist", [](ApproverRoads& t) { t.plainApproves(); },
     [](ApproverRoads& t, const AuthUser& who) {
         return t.roles(&VyrnPermissionService::userIpWhitelistUpdate, who,
                        QJsonObject{{"userIds", QJsonArray{QString::number(t.plainId)}},
                                    {"ipWhitelist", QJsonArray{"10.9.8.7"}}});
     }},
    {"PuttingALeaderOnAnIpWhitelistByFilter", [](ApproverRoads& t) { t.lead("D02", t.plainId); },
     [](ApproverRoads& t, const AuthUser& who) {
         // The body names no user, only a filter that matches "plain". The check therefore has to
         // look at the users the filter finds, not at ids in the request.
         return t.roles(&VyrnPermissionService::userIpWhitelistUpdate, who,
                        QJsonObject{{"selection", QJsonObject{{"mode", "filter"}, {"kw", "plain"}}},
                                    {"ipWhitelist", QJsonArray{"10.9.8.7"}}});
     }},
    {"DeletingAnApprover", [](ApproverRoads& t) { t.plainApproves(); },
     [](ApproverRoads& t, const AuthUser& who) { return t.remove(R"({"id":"plain"})", who); }},
    {"ImportingAnApprover", nullptr,
     [](ApproverRoads& t, const AuthUser& who) { return t.import(who, QJsonObject{{"auditor", true}}); }},
    {"ImportingALeader", nullptr,
     [](ApproverRoads& t, const AuthUser& who) {
         // An import names the department by its bare code, D02, where the leader updates send
         // dept_D02.
         return t.import(who, QJsonObject{{"department", "D02"}, {"departmentLeader", true}});
     }},
};

// The caller changes fastest, so the three cases of one road stand next to each other in the test
// output.
std::vector<Case> allCases()
{
    std::vector<Case> out;
    for (const Road& road : kRoads) {
        for (Who who : {Who::Manager, Who::ApproverManager, Who::Administrator})
            out.push_back(Case{road, who});
    }
    return out;
}

TEST_P(ApproverRoads, OnlyAnApproverOrTheAdministratorTakesIt)
{
    const Case& c = GetParam();
    if (c.road.setup)
        c.road.setup(*this);
    // Stops on a failed setup, since a road whose preparation is incomplete could be refused or
    // allowed for the wrong reason.
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    // Taken after setup and just before the act, so a difference can come only from the act.
    const QString before = state();
    const AuthUser who =
        c.who == Who::Manager ? manager() : c.who == Who::ApproverManager ? approverManager() : admin();
    const Result r = c.road.act(*this, who);
    if (c.who == Who::Manager) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.err, QStringLiteral("approver_power_not_held"));
        EXPECT_EQ(state(), before) << "a refusal writes nothing";
    } else {
        EXPECT_EQ(r.status, 200) << r.err.toStdString();
        // A status of 200 alone would also pass for a call that did nothing, so a permitted caller
        // must leave a visible change.
        EXPECT_NE(state(), before);
    }
}

// Builds names such as MakingALeader_byManager. GoogleTest requires them to be unique, so two
// roads must not share a name.
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.road.name) + "_by" + kWhoNames[int(info.param.who)];
}

// A single case can be selected as
// Roads/ApproverRoads.OnlyAnApproverOrTheAdministratorTakesIt/MakingALeader_byManager.
INSTANTIATE_TEST_SUITE_P(Roads, ApproverRoads, ::testing::ValuesIn(allCases()), caseName);

// What stays open to a user manager: an approver's other details, and anything about users holding no approver power.
TEST_F(UserAdminTest, AManagerStillChangesWhatMakesNoApprover)
{
    seed.assign(plainId, seed.builtinRole(QStringLiteral("auditor")));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    // Stored without naming the manager as caller, who would be refused these changes on an
    // approver. The next request then sends the same values back.
    ASSERT_EQ(update(R"({"id":"plain","email":"p@example.com","mobile":"13800138000"})").status, 200);
    // The check must compare values with the stored ones, not merely see that a field is present.
    // A form that sends the whole user back unchanged would otherwise be refused.
    Result r = update(json(R"({"id":"plain","email":"p@example.com","mobile":"13800138000","status":"0"})"),
                      manager());
    EXPECT_EQ(r.status, 200) << r.err.toStdString() << " (the e-mail, mobile and status it sends are the stored ones)";
    r = update(json(R"({"id":"plain","titleName":""})"), manager());
    EXPECT_EQ(r.status, 200) << r.err.toStdString() << " (the title it sends is the stored one)";

    // This user has no approver role and leads no department, so the fields protected on an
    // approver are open to the manager here.
    ASSERT_EQ(create(R"({"id":"fresh","passwd":"Good-pass1"})").status, 200);
    r = update(json(R"({"id":"fresh","status":"1","name":"F"})"), manager());
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    r = update(json(R"({"id":"fresh","titleName":"Clerk"})"), manager());
    EXPECT_EQ(r.status, 200) << r.err.toStdString() << " (a title makes an approver only of a leader)";
    r = update(json(R"({"id":"fresh","mobile":"13900139000","email":"f@example.com"})"), manager());
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    r = Result();
    // A new Result starts with status 0, so the 200 is set by hand before the service is called
    // directly. The roles() helper belongs to ApproverRoads and is not available in this fixture.
    r.status = 200;
    r.data = VyrnPermissionService(config, db()).userIpWhitelistUpdate(
        manager(),
        QJsonObject{{"userIds", QJsonArray{QString::number(idOf(QStringLiteral("fresh")))}},
                    {"ipWhitelist", QJsonArray{"10.9.8.7"}}},
        &r.err, &r.status);
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
}

}  // namespace
