// Four eyes are two people: a user manager who is an approver itself may make approvers, but an account it created,
// made an approver, or whose password or second factor it reset lately does not approve its requests. Each road
// to such a puppet is taken through the real administration operation and the approval refused and audited; the
// ordinary roads (somebody else made the approver, the change is older than the window and than the request, the
// window is off) approve.
#include "user_admin_fixture.h"

#include "admin/vyrn_directory_import.h"
#include "approval/vyrn_approval.h"
#include "org/vyrn_org_service.h"
#include "org/vyrn_permission.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>

#include <functional>
#include <ostream>

namespace {

using admin_test::json;
using admin_test::Result;
using admin_test::UserAdminTest;

// Provenance and request times are whole epoch seconds, so an age in the tables below is written
// as a multiple of this, such as 40 * kDay.
constexpr qint64 kDay = 86400;

// Named ahead of its definition because the road's function takes the fixture by reference, while
// the fixture derives from WithParamInterface<ProvenanceRoad> and so needs the complete road type
// first.
class ProvenanceRoads;

// An aggregate, so the table can fill it with braces; the order of the members is therefore part
// of each row. A row that stops after refusedFor gets requestAge 0, a request created just now.
struct ProvenanceRoad {
    const char* name;
    // Makes the approver "puppet"; the requester is "amgr".
    std::function<void(ProvenanceRoads&)> make;
    // The change the refusal names; empty when the approval goes through.
    const char* refusedFor;
    // Seconds before now the request was created.
    qint64 requestAge = 0;
};

// googletest finds this overload through the argument's namespace and prints the road's name in
// its messages; without it the parameter would appear as a dump of bytes.
void PrintTo(const ProvenanceRoad& r, std::ostream* os) { *os << r.name; }

// Serves both the parameterised test and the plain TEST_F at the end. GetParam() works only inside
// a TEST_P, so SetUp and the helpers must not call it.
class ProvenanceRoads : public UserAdminTest, public ::testing::WithParamInterface<ProvenanceRoad> {
protected:
    void SetUp() override
    {
        // The base comes first because the seeding below uses its seed, tenant and corp.
        UserAdminTest::SetUp();
        auditorRole = seed.builtinRole(QStringLiteral("auditor"));
        // The requester: a user manager that is an approver itself, so it may make approvers.
        requesterId = seed.user(tenant, corp, QStringLiteral("amgr"));
        seed.assign(requesterId, seed.builtinRole(QStringLiteral("user")));
        seed.assign(requesterId, scalar(QStringLiteral("SELECT id FROM role WHERE role_key='usermgr'")).toLongLong());
        seed.assign(requesterId, auditorRole);
        // Another such manager.
        otherManagerId = seed.user(tenant, corp, QStringLiteral("omgr"));
        // The same three roles as the requester, so a road walked by this manager differs from the
        // requester's road only in who acted.
        seed.assign(otherManagerId, seed.builtinRole(QStringLiteral("user")));
        seed.assign(otherManagerId, scalar(QStringLiteral("SELECT id FROM role WHERE role_key='usermgr'")).toLongLong());
        seed.assign(otherManagerId, auditorRole);
        // The seeding errors are looked at once, after the last step. A fatal failure in SetUp
        // keeps the test body from running on half a setup.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

public:
    using UserAdminTest::admin;
    using UserAdminTest::caller;
    using UserAdminTest::corp;
    using UserAdminTest::db;
    using UserAdminTest::seed;
    using UserAdminTest::tenant;
    using UserAdminTest::config;
    using UserAdminTest::scalar;
    using UserAdminTest::update;

    // Public, like the names re-exported above, because the road lambdas stand outside the class
    // and reach the fixture only through the reference they are given.
    AuthUser requester() const { return caller(requesterId, "amgr"); }
    AuthUser otherManager() const { return caller(otherManagerId, "omgr"); }

    // An ASSERT can stand only in a function returning void, and it leaves only that function.
    // After a failed step the road therefore carries on, with the test already marked as failed;
    // the test body checks for itself that the puppet exists.
    void ok(const Result& r, const char* what)
    {
        ASSERT_EQ(r.status, 200) << what << ": " << r.err.toStdString();
    }
    // Qualified because this overload hides the base's create. The account comes without approver
    // power, so a road that needs an approver has to follow with grant, makeLeader or a role
    // change.
    void create(const AuthUser& who) { ok(UserAdminTest::create(json(R"({"id":"puppet","passwd":"Good-pass1"})"), who), "create"); }
    Result roleSet(const AuthUser& who, qint64 userId)
    {
        // Preset to success, so that a service call which leaves the status alone counts as 200; a
        // refusal shows through the out parameters.
        Result r;
        r.status = 200;
        r.data = VyrnPermissionService(config, db()).userRoleSet(
            who, QJsonObject{{"userId", QString::number(userId)}, {"roles", QJsonArray{"user", "auditor"}}}, &r.err,
            &r.status);
        return r;
    }
    void grant(const AuthUser& who) { ok(roleSet(who, puppet()), "grant"); }
    // The id goes into the text as a JSON number, so the account must exist by now. The department
    // appears twice, in the list and as the key of its leader revision, and both places must name
    // the same one. The temporary UTF-8 bytes live until the whole call ends, which keeps the
    // pointer valid for json().
    void makeLeader(const AuthUser& who)
    {
        Result r;
        r.status = 200;
        r.data = VyrnOrgService(config, db()).departmentLeadersUpdate(
            who,
            json(QStringLiteral(R"({"userId":%1,"departmentIds":["dept_D02"],"leaderRevisionByDepartment":{"dept_D02":1}})")
                     .arg(puppet())
                     .toUtf8()
                     .constData()),
            &r.err, &r.status);
        ok(r, "lead");
    }
    // One call that both creates the account and makes it an approver, so this road needs neither
    // create nor grant; the refusal it leads to names approver_power_granted, not account_created.
    // The row has to carry each field, even the blank ones, because the import refuses a row with
    // a missing field. Types matter too: status is text, userLevel a number, the two flags
    // booleans.
    void import(const AuthUser& who)
    {
        const QJsonObject row{{"username", "puppet"}, {"displayName", "puppet"}, {"mobile", ""}, {"email", ""},
                              {"status", "0"}, {"role", "user"}, {"userLevel", 1}, {"department", ""},
                              {"responsibleDepartments", ""}, {"titleId", ""}, {"titleName", ""},
                              {"departmentLeader", false}, {"auditor", true}, {"ipWhitelist", ""},
                              {"password", "Passw0rd1"}, {"confirmPassword", "Passw0rd1"}};
        Result r;
        r.status = 200;
        r.data = VyrnDirectoryImportService(config, db())
                     .directoryImport(who, QJsonObject{{"rows", QJsonArray{row}}}, &r.err, &r.status);
        ok(r, "import");
    }
    // The administrator makes the approver; the road then changes it.
    void adminMadeApprover()
    {
        // Creation goes first, since grant looks the puppet up by name.
        create(admin());
        grant(admin());
    }
    // Looked up anew on each call, because the account does not exist yet when the fixture is set
    // up.
    qint64 puppet() { return idOf(QStringLiteral("puppet")); }
    // Moves each recorded change of the database back by the same age, so their order and
    // distances stay. Call it after the last change of a road: a change made later would keep its
    // present time.
    void backdateChanges(qint64 age)
    {
        scalar(QStringLiteral("UPDATE account_provenance SET created_at=created_at-?"), {age});
    }

    // A pending request of the requester whose one open step is the puppet's.
    void request(const QString& id, qint64 age)
    {
        // The rows are written straight into the tables because the age of the request has to be
        // chosen freely. The order is fixed: the node refers to the request, and the step needs
        // the id of the node as well as that of the puppet, so a road has to run before this.
        const qint64 created = QDateTime::currentSecsSinceEpoch() - age;
        scalar(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, "
                              "target_id, requester_user_id, status, payload_json, created_at, updated_at, "
                              "approval_scenario, policy_snapshot_json) VALUES(?,?,?,'demo.request','demo','T1',?,"
                              "'pending','{}',?,?,'demo.request','{}')"),
               {corp, tenant, id, requesterId, created, created});
        const qint64 node =
            scalar(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, status, "
                                  "created_at, updated_at) VALUES(?,1000,'standard','workflow','pending',?,?)"),
                   {id, created, created})
                .toLongLong();
        scalar(QStringLiteral("INSERT INTO approval_step(request_id, node_id, level, participant_order, actor_type, "
                              "actor_ref, actor_user_id, status) VALUES(?,?,1000,1,'user','puppet',?,'pending')"),
               {id, node, puppet()});
    }
    // Goes through the real approval service with the puppet as the caller, which is the account
    // the open step is bound to.
    Result approve(const QString& id)
    {
        Result r;
        r.status = 200;
        r.data = VyrnApprovalService(config, db()).approvalApprove(caller(puppet(), "puppet"),
                                                                  QJsonObject{{"requestId", id}}, &r.err, &r.status);
        return r;
    }
    QString stepState(const QString& id)
    {
        return scalar(QStringLiteral("SELECT status FROM approval_step WHERE request_id=?"), {id}).toString();
    }
    // The filter asks for the event type, the puppet as the acting user, the error code and the
    // refused status together, so a record wrong in one of them is not found. With no record the
    // text is empty, parses to a null document and comes back as an empty object, which is how the
    // ordinary roads check that nothing was audited.
    QJsonObject refusalRecord()
    {
        const QString details =
            scalar(QStringLiteral("SELECT details_json FROM audit_event WHERE event_type='approval.self_provenance_refused'"
                                  " AND user_id=? AND error_code='approval_self_provenance' AND status='refused'"),
                   {puppet()})
                .toString();
        return QJsonDocument::fromJson(details.toUtf8()).object();
    }

    qint64 auditorRole = 0;
    qint64 requesterId = 0;
    qint64 otherManagerId = 0;
};

// The table is built before a test runs, so the lambdas capture nothing and get the fixture as an
// argument. In a refused road the requester does just the one step under test and the
// administrator does the rest; that way the change named in the refusal can come only from that
// step.
const ProvenanceRoad kProvenanceRoads[] = {
    // The puppet roads.
    {"CreatedByTheRequester",
     [](ProvenanceRoads& t) {
         t.create(t.requester());
         t.grant(t.admin());
     },
     "account_created"},
    {"MadeAnApproverByTheRequester",
     [](ProvenanceRoads& t) {
         // The mirror image of the road above: the administrator creates the account and the
         // requester only hands it the approver role.
         t.create(t.admin());
         t.grant(t.requester());
     },
     "approver_power_granted"},
    {"MadeALeaderByTheRequester",
     [](ProvenanceRoads& t) {
         // The puppet is an approver already when the requester makes it a leader; the leadership
         // still counts as approver power granted.
         t.adminMadeApprover();
         t.makeLeader(t.requester());
     },
     "approver_power_granted"},
    {"ImportedAsAnApproverByTheRequester", [](ProvenanceRoads& t) { t.import(t.requester()); }, "approver_power_granted"},
    {"PasswordResetByTheRequester",
     [](ProvenanceRoads& t) {
         t.adminMadeApprover();
         t.ok(t.update(json(R"({"id":"puppet","passwd":"Taken-over-1"})"), t.requester()), "reset");
     },
     "password_reset"},
    {"SecondFactorResetByTheRequester",
     [](ProvenanceRoads& t) {
         t.adminMadeApprover();
         // Putting a mobile number on the account is what counts as resetting its second factor.
         t.ok(t.update(json(R"({"id":"puppet","mobile":"13800138000"})"), t.requester()), "mobile");
     },
     "second_factor_reset"},
    {"SwitchedOnAgainByTheRequester",
     [](ProvenanceRoads& t) {
         t.adminMadeApprover();
         // The administrator switches the account off, so that switching it on is the requester's
         // only act. The puppet kept its auditor role meanwhile, and making such an account active
         // again counts as granting approver power.
         t.ok(t.update(json(R"({"id":"puppet","status":"1"})"), t.admin()), "disable");
         t.ok(t.update(json(R"({"id":"puppet","status":"0"})"), t.requester()), "enable");
     },
     "approver_power_granted"},
    {"ItsRoleMadeAnApproverRoleByTheRequester",
     [](ProvenanceRoads& t) {
         // The puppet holds a role without permissions before the requester renames that role's
         // key to auditor. Neither the account nor its role assignment is touched by the
         // requester, yet the change is held against the pair, because it reaches those who hold
         // the role.
         const qint64 helpers = t.seed.tenantRole(t.tenant, t.corp, QStringLiteral("helpers"), {});
         t.create(t.admin());
         t.seed.assign(t.puppet(), helpers);
         Result r;
         r.status = 200;
         r.data = VyrnPermissionService(t.config, t.db()).roleMod(
             t.requester(), QJsonObject{{"roleId", QString::number(helpers)}, {"roleKey", "auditor"}}, &r.err,
             &r.status);
         t.ok(r, "rename");
     },
     "approver_power_granted"},
    // Older than the window, but while the request was already open.
    {"CreatedByTheRequesterWhileTheRequestWasOpen",
     [](ProvenanceRoads& t) {
         t.create(t.requester());
         t.grant(t.admin());
         // The change is now 40 days old and outside the 30-day window, but the request is 45 days
         // old, so the change fell five days after it was opened and still blocks.
         t.backdateChanges(40 * kDay);
     },
     "account_created", 45 * kDay},

    // The ordinary roads.
    {"MadeByTheAdministrator", [](ProvenanceRoads& t) { t.adminMadeApprover(); }, ""},
    {"PasswordResetByAnotherManager",
     [](ProvenanceRoads& t) {
         t.adminMadeApprover();
         t.ok(t.update(json(R"({"id":"puppet","passwd":"Taken-over-1"})"), t.otherManager()), "reset");
     },
     ""},
    {"ItsOwnMobile",
     [](ProvenanceRoads& t) {
         t.adminMadeApprover();
         // The same change as in the refused second factor road, but sent by the puppet itself, so
         // the requester is not its actor.
         t.ok(t.update(json(R"({"id":"puppet","mobile":"13800138000"})"), t.caller(t.puppet(), "puppet")), "own");
     },
     ""},
    {"CreatedByTheRequesterBeforeTheWindowAndTheRequest",
     [](ProvenanceRoads& t) {
         t.create(t.requester());
         t.grant(t.requester());
         // At 31 days the change is one day past the 30-day window, and the request is created
         // now, so neither limit holds it although the requester did both steps.
         t.backdateChanges(31 * kDay);
     },
     ""},
    {"CreatedByTheRequesterYesterdayWithTheWindowOff",
     [](ProvenanceRoads& t) {
         // Set before the services are built: each helper constructs its service from config at
         // the time of the call. The change is then one day old, well inside the usual 30 days,
         // and only the 0 lets it pass.
         t.config.approval.provenanceDays = 0;
         t.create(t.requester());
         t.grant(t.requester());
         t.backdateChanges(kDay);
     },
     ""},
};

TEST_P(ProvenanceRoads, TheRequestersPuppetDoesNotApprove)
{
    const ProvenanceRoad& road = GetParam();
    road.make(*this);
    // A failed step inside a road does not stop the test, so this keeps request() from binding a
    // step to an account that was never made.
    ASSERT_GT(puppet(), 0);
    request(QStringLiteral("R1"), road.requestAge);
    const Result r = approve(QStringLiteral("R1"));
    const QString refusedFor = QString::fromLatin1(road.refusedFor);
    if (refusedFor.isEmpty()) {
        EXPECT_EQ(r.status, 200) << r.err.toStdString();
        EXPECT_EQ(stepState(QStringLiteral("R1")), QStringLiteral("approved"));
        EXPECT_TRUE(refusalRecord().isEmpty());
        return;
    }
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("approval_self_provenance"));
    EXPECT_EQ(stepState(QStringLiteral("R1")), QStringLiteral("pending")) << "a refusal decides nothing";
    // The refusal goes to the audit log only; the history of the request itself stays empty.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM approval_event WHERE request_id='R1'")), 0);
    const QJsonObject record = refusalRecord();
    EXPECT_EQ(record.value("requestId").toString(), QStringLiteral("R1"));
    // The id is recorded as text. A JSON number here would make toString() return an empty string
    // and fail the comparison.
    EXPECT_EQ(record.value("requesterUserId").toString(), QString::number(requesterId));
    EXPECT_EQ(record.value("change").toString(), refusedFor);
}

// googletest takes only letters, digits and underscores in a parameter name and wants each name
// once, which binds the names in the table.
std::string roadName(const ::testing::TestParamInfo<ProvenanceRoad>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Roads, ProvenanceRoads, ::testing::ValuesIn(kProvenanceRoads), roadName);

// The administrator sees who cannot approve for whom: each pair of a user and an approver once, its changes, until
// when it holds; accounts that approve nothing and changes older than the window are not listed, and nobody but
// the administrator reads the list.
TEST_F(ProvenanceRoads, TheAdministratorListsThePairsHeldApart)
{
    // Three changes by one actor on one account, which must come out as a single pair with three
    // kinds.
    create(requester());
    grant(requester());
    ok(update(json(R"({"id":"puppet","passwd":"Taken-over-1"})"), requester()), "reset");
    ok(UserAdminTest::create(json(R"({"id":"old","passwd":"Good-pass1"})"), otherManager()), "old");
    // Limited to one account, unlike backdateChanges, so the changes of the others stay inside the
    // window.
    scalar(QStringLiteral("UPDATE account_provenance SET created_at=created_at-? WHERE user_id=?"),
           {31 * kDay, idOf(QStringLiteral("old"))});
    ok(UserAdminTest::create(json(R"({"id":"other","passwd":"Good-pass1"})"), otherManager()), "other");
    // With omgr as its creator and the administrator as the one who made it an approver, this
    // account belongs to two pairs.
    ok(roleSet(admin(), idOf(QStringLiteral("other"))), "other approves");
    // Freshly created but never made an approver, so it must not appear in the list.
    ok(UserAdminTest::create(json(R"({"id":"clerk","passwd":"Good-pass1"})"), otherManager()), "clerk");

    Result r;
    r.status = 200;
    r.data = VyrnApprovalService(config, db()).approvalProvenancePairs(admin(), QJsonObject(), &r.err, &r.status);
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value("provenanceDays").toInt(), 30);
    const QJsonArray pairs = r.data.value("pairs").toArray();
    ASSERT_EQ(pairs.size(), 3) << admin_test::compact(r.data);
    // Each pair is flattened to text such as "omgr>other:account_created". The pairs are sorted
    // before the comparison, so their order is free; the kinds are joined as they arrive, so their
    // order within a pair is part of what is checked.
    QStringList seen;
    for (const QJsonValue& v : pairs) {
        const QJsonObject p = v.toObject();
        QStringList kinds;
        for (const QJsonValue& k : p.value("kinds").toArray())
            kinds << k.toString();
        seen << p.value("actorUsername").toString() + QLatin1Char('>') + p.value("username").toString() +
                    QLatin1Char(':') + kinds.join(QLatin1Char(','));
        // The hold runs from the latest change of the pair, so a later reset extends it. A double
        // carries epoch seconds exactly.
        EXPECT_EQ(qint64(p.value("heldApartUntil").toDouble()), qint64(p.value("lastChangedAt").toDouble()) + 30 * kDay);
    }
    seen.sort();
    EXPECT_EQ(seen, QStringList({QStringLiteral("amgr>puppet:account_created,approver_power_granted,password_reset"),
                                 QStringLiteral("omgr>other:account_created"),
                                 QStringLiteral("ta>other:approver_power_granted")}));

    // The requester is an approver and a user manager and is refused all the same; the list takes
    // more than those roles.
    for (const AuthUser& who : {requester(), manager()}) {
        Result refused;
        refused.status = 200;
        VyrnApprovalService(config, db()).approvalProvenancePairs(who, QJsonObject(), &refused.err, &refused.status);
        EXPECT_EQ(refused.status, 403) << who.username.toStdString();
    }
}

}  // namespace
