// The real zulvas-drogon serving the organisation-access routes: what a client sees of the gate, roles and their
// effect on the next request, a source-IP whitelist with its audit records, and a department leader change that
// pauses an approval request. Sessions and fixtures are written in SQL the way the server stores them.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/test_sql.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>

#include <string>

namespace {

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;

using TestConnection = zulvas_test::TestSql;

// `tail` goes in without a leading slash: "roles/read" gives
// /api/v2/organization-access/roles/read. The sign-in and password routes live under another
// prefix, so the tests write those out in full.
std::string accessPath(const char* tail)
{
    return std::string("/api/v2/organization-access/") + tail;
}

// One server process and one database serve the whole suite, so a role, policy or audit row left
// by one test is still there for the next. Tests therefore compare a count before and after, or
// count rows that no earlier test in the file creates. A new test that creates roles or audit
// events has to leave the exact counts further down intact.
class OrgAccess : public ::testing::Test {
protected:
    // The order is fixed: the config step yields the pepper, corporation id and database path that
    // seedFixtures needs, and the server starts last, when the rows are already in place. A
    // failing step leaves its text in `failure_` and ends the setup early.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        state_ = new State;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        state_->pepper = init.sessionPepper;
        state_->corp = init.corpId;
        state_->dbPath = init.dbPath;
        const QString configPath = init.configPath;
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        seedFixtures();
        if (!failure_->empty())
            return;
        zulvas_test::startListening(*proc_, configPath, failure_);
    }
    static void TearDownTestSuite()
    {
        // All three objects are allocated before the first early return of SetUpTestSuite, so they
        // can be deleted here even when the setup stopped halfway.
        delete proc_;
        delete failure_;
        delete state_;
    }
    // Runs before each test, so a broken suite setup shows up as the stored reason on every test
    // instead of as a row of puzzling statuses.
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    static void seedFixtures()
    {
        TestConnection conn(state_->dbPath);
        OrgSeeder seed(conn.db(), state_->pepper);
        const QString corp = state_->corp;
        state_->tenant = seed.tenant(corp);
        state_->admin = seed.user(state_->tenant, corp, QStringLiteral("root"), QStringLiteral("admin"));
        state_->bob = seed.user(state_->tenant, corp, QStringLiteral("bob"));
        state_->carol = seed.user(state_->tenant, corp, QStringLiteral("carol"));
        // The seeder gets the server's own pepper so that the server accepts these tokens without
        // a sign-in. Bob gets a session but no role, which makes him the caller without rights
        // until a test assigns him one.
        state_->adminToken = seed.tenantSession(state_->admin, state_->tenant, corp);
        state_->bobToken = seed.tenantSession(state_->bob, state_->tenant, corp);
        // A user manager, and a user holding a right the manager lacks.
        state_->mgr = seed.user(state_->tenant, corp, QStringLiteral("mgr"));
        seed.assign(state_->mgr, seed.tenantRole(state_->tenant, corp, QStringLiteral("usermgr"), {"user:manage"}));
        state_->mgrToken = seed.tenantSession(state_->mgr, state_->tenant, corp);
        state_->dave = seed.user(state_->tenant, corp, QStringLiteral("dave"));
        // The id is kept because the grant test assigns this role by number and then counts its
        // holders; dave is the only one seeded.
        state_->readers = seed.tenantRole(state_->tenant, corp, QStringLiteral("readers"), {"audit:read"});
        seed.assign(state_->dave, state_->readers);
        // An approver: the built-in approver role and no permission key at all.
        state_->approver = seed.user(state_->tenant, corp, QStringLiteral("appr"));
        // With no permission key on this account, comparing keys could not protect it from a user
        // manager. That is why the refusals around it carry `approver_power_not_held` rather than
        // the `permission_not_held` seen with dave.
        seed.assign(state_->approver, seed.builtinRole(QStringLiteral("auditor")));
        seed.department(state_->tenant, corp, QStringLiteral("top"), QStringLiteral("Top"));
        // Carol leads this department at revision 2, the number the leader-change test has to send
        // back. The seeder takes the bare key "ops", while rows and requests name the department
        // "dept_ops".
        seed.department(state_->tenant, corp, QStringLiteral("ops"), QStringLiteral("Ops"), QStringLiteral("top"), 0,
                        state_->carol, 2);
        seed.approvalRequest(QStringLiteral("REQ-1"), state_->tenant, QStringLiteral("pending"));
        // The inner call inserts node 1 of REQ-1 and hands its result to the outer one, which ties
        // that node to dept_ops and carol. Through this link a change of the department's leader
        // reaches the pending request.
        seed.nodeDepartment(QStringLiteral("REQ-1"), seed.approvalNode(QStringLiteral("REQ-1"), 1, QStringLiteral("pending")),
                            state_->tenant, QStringLiteral("dept_ops"), state_->carol);
        // Errors are looked at once, after the last insert, so a broken row is reported through
        // `failure_` before the server is started.
        if (!seed.error().isEmpty())
            *failure_ = "seeding failed: " + seed.error().toStdString();
    }

    struct Reply {
        // Stays 0 when no reply arrived. No HTTP answer has that status, so a comparison with an
        // expected code fails instead of passing by accident.
        int status = 0;
        QJsonObject body;
        // The body exactly as received. Refusals are compared with this text, so an extra field or
        // a changed spelling in the error answer is noticed too.
        std::string raw;
    };
    static Reply call(const std::string& method, const std::string& target, const QString& token,
                      const std::string& body = {})
    {
        // The request is put together by hand, so each header line needs its own CRLF and an empty
        // line must precede the body. An empty token leaves out the Authorization header, as the
        // public password and login routes are called without a session.
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token.toStdString() + "\r\n";
        // The length is sent for an empty body as well: a GET carries 0, a "{}" body 2.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Reply out;
        const auto r = httptest::roundTrip(proc_->port(), request);
        if (!r)
            return out;
        out.status = r->status;
        out.raw = r->body;
        // A body that is not a JSON object parses to an empty object, so later value() lookups
        // give defaults and the checks on them fail without a crash.
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        return out;
    }
    static qint64 count(const QString& sql, const QVariantList& values = {})
    {
        // Each call opens its own connection to the server's database file and so sees what the
        // server has committed by then. The query must yield a single number; a NULL would read as
        // 0.
        TestConnection conn(state_->dbPath);
        return zulvas_test::orgExec(conn.db(), sql, values).toLongLong();
    }

    // The numbers are row ids, which the tests put into request bodies and SQL. Only admin, bob
    // and mgr have tokens; the other accounts are acted upon and make no session requests.
    struct State {
        QByteArray pepper;
        QString corp;
        QString dbPath;
        qint64 tenant = 0, admin = 0, bob = 0, carol = 0, mgr = 0, dave = 0, readers = 0, approver = 0;
        QString adminToken, bobToken, mgrToken;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* state_;
};

// Static members that are not inline need one definition outside the class. They are null until
// SetUpTestSuite fills them.
ServerProcess* OrgAccess::proc_ = nullptr;
std::string* OrgAccess::failure_ = nullptr;
OrgAccess::State* OrgAccess::state_ = nullptr;

TEST_F(OrgAccess, GateRefusalAndTheCatalogueRead)
{
    // Taken before the request and compared afterwards, because the audit table is shared by the
    // suite. The refusal must add exactly one record.
    const qint64 denials = count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='permission.denied'"));
    Reply r = call("POST", accessPath("roles/read"), state_->bobToken, "{}");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"permission_denied"})");
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='permission.denied'")),
              denials + 1);

    r = call("GET", accessPath("permissions/read"), state_->bobToken);
    EXPECT_EQ(r.status, 403);
    r = call("GET", accessPath("permissions/read"), state_->adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject data = r.body.value("data").toObject();
    // The total has to match the number of items delivered, so the catalogue arrives whole and not
    // as one page of a longer list.
    EXPECT_EQ(data.value("total").toInt(), data.value("items").toArray().size());
    EXPECT_EQ(data.value("deploymentMode").toString(), QStringLiteral("single"));
}

TEST_F(OrgAccess, ARoleGrantsItsKeysOnTheNextRequest)
{
    Reply r = call("POST", accessPath("roles/create"), state_->adminToken,
                   R"({"roleKey":"helpdesk","name":"Helpdesk","permissions":["user:manage"]})");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString roleId = r.body.value("data").toObject().value("roleId").toString();
    // An exact 1 holds because no test above this one creates a role. The later user manager test
    // creates "deputies", so moving it ahead of this one would change the count.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                   "action_key='role.create'")),
              1);

    r = call("POST", accessPath("users/set"), state_->adminToken,
             QStringLiteral(R"({"userId":%1,"roles":["helpdesk"]})").arg(state_->bob).toStdString());
    ASSERT_EQ(r.status, 200) << r.raw;
    // The token is the one bob was refused with in the test above. An answer of 200 without a new
    // sign-in shows that rights are looked up per request and not frozen into the session.
    r = call("POST", accessPath("roles/read"), state_->bobToken, "{}");
    EXPECT_EQ(r.status, 200) << r.raw;

    // Bob still holds the role, so deleting it must conflict instead of silently taking the right
    // away from him.
    r = call("POST", accessPath("roles/delete"), state_->adminToken,
             QStringLiteral(R"({"roleId":"%1"})").arg(roleId).toStdString());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.raw, R"({"err":"role_in_use"})");

    // The user id is a string here and a number in the call above; both forms have to be accepted.
    // The empty list takes away the role, which frees it for deletion.
    r = call("POST", accessPath("users/set"), state_->adminToken,
             QStringLiteral(R"({"userId":"%1","roles":[]})").arg(state_->bob).toStdString());
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(call("POST", accessPath("roles/read"), state_->bobToken, "{}").status, 403);
    // This time the role is named by key, whereas the refused deletion used the id, so both ways
    // of naming it are exercised.
    r = call("POST", accessPath("roles/delete"), state_->adminToken, R"({"roleKey":"helpdesk"})");
    EXPECT_EQ(r.status, 200) << r.raw;
}

TEST_F(OrgAccess, AUserManagerGrantsNoRightItLacks)
{
    const qint64 roles = count(QStringLiteral("SELECT COUNT(*) FROM role"));
    // The manager holds only user:manage, so none of these keys is its own. The answer names
    // audit:read, the first of the list, and the role count below shows that nothing was written.
    Reply r = call("POST", accessPath("roles/create"), state_->mgrToken,
                   R"({"roleKey":"everything","name":"Everything","permissions":["audit:read",)"
                   R"("audit:retention_manage","audit:legal_hold_manage","policy:manage","module:manage",)"
                   R"("object-storage-recipient:manage"]})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"permission_not_held:audit:read"})");
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM role")), roles);

    // Assigning the role to itself is refused without naming a key, while the same role for carol
    // is refused with audit:read appended. The two texts differ on purpose in these checks.
    const std::string toSelf =
        QStringLiteral(R"({"userId":%1,"roleIds":[%2]})").arg(state_->mgr).arg(state_->readers).toStdString();
    r = call("POST", accessPath("users/set"), state_->mgrToken, toSelf);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"permission_not_held"})");
    r = call("POST", accessPath("users/set"), state_->mgrToken,
             QStringLiteral(R"({"userId":%1,"roleIds":[%2]})").arg(state_->carol).arg(state_->readers).toStdString());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"permission_not_held:audit:read"})");
    // The one remaining row is dave's from the fixtures; a grant that slipped through to the
    // manager or carol would make it 2 or more.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM user_role WHERE role_id=?"), {state_->readers}), 1);

    // The same body is sent again by the administrator at the end. Since only the caller differs,
    // the 403 cannot be blamed on a malformed request.
    const std::string reset = R"({"id":"dave","passwd":"Taken-over-1"})";
    r = call("POST", accessPath("users/update"), state_->mgrToken, reset);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"permission_not_held:audit:read"})");
    EXPECT_EQ(count(QStringLiteral("SELECT COALESCE(credential_version, 1) FROM app_user WHERE id=?"), {state_->dave}),
              1);

    // What it holds, it grants; the administrator grants anything.
    r = call("POST", accessPath("roles/create"), state_->mgrToken,
             R"({"roleKey":"deputies","name":"Deputies","permissions":["user:manage"]})");
    EXPECT_EQ(r.status, 200) << r.raw;
    r = call("POST", accessPath("users/update"), state_->adminToken, reset);
    EXPECT_EQ(r.status, 200) << r.raw;
}

// The four-eyes control: a user manager tries to become an approver by taking one over, and by making one.
TEST_F(OrgAccess, AUserManagerNeitherTakesOverNorMakesAnApprover)
{
    // Joins version, password hash and change flag into one string such as "1/AB12/0", so one
    // comparison covers all three. COALESCE is needed because a NULL operand would turn the whole
    // concatenation into NULL and hide a difference.
    const QString credential = QStringLiteral("SELECT COALESCE(credential_version, 1) || '/' || hex(password_hash) || "
                                              "'/' || COALESCE(must_change_password, 0) FROM app_user WHERE id=?");
    TestConnection conn(state_->dbPath);
    auto credentialOf = [&] {
        return zulvas_test::orgExec(conn.db(), credential, {state_->approver}).toString().toStdString();
    };
    const std::string before = credentialOf();

    // 1. Reset the approver's password: refused, nothing changes.
    Reply r = call("POST", accessPath("users/update"), state_->mgrToken, R"({"id":"appr","passwd":"Temp-pass-1"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"approver_power_not_held"})");
    EXPECT_EQ(credentialOf(), before);
    // 2. Complete the forced change with the temporary password, 3. sign in as the approver: neither gets through.
    r = call("POST", "/api/public/v2/identity-session/password-flows/complete-required-password-change", QString(),
             R"({"userId":"appr","passwd":"Temp-pass-1","newPasswd":"Mine-pass-22","confirmPasswd":"Mine-pass-22"})");
    EXPECT_NE(r.status, 200) << r.raw;
    r = call("POST", "/api/public/v2/identity-session/sessions/login", QString(),
             R"({"username":"appr","passwd":"Mine-pass-22"})");
    EXPECT_NE(r.status, 200) << r.raw;
    EXPECT_EQ(credentialOf(), before);

    // A user it creates, it may not make an approver to name in its requests.
    r = call("POST", accessPath("users/create"), state_->mgrToken, R"({"id":"sock","passwd":"Sock-pass-1"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    // users/create takes the textual id "sock", but users/set and the leader route want the
    // numeric row id, so it is read from the database.
    const qint64 sock =
        zulvas_test::orgExec(conn.db(), QStringLiteral("SELECT id FROM app_user WHERE username='sock'")).toLongLong();
    r = call("POST", accessPath("users/set"), state_->mgrToken,
             QStringLiteral(R"({"userId":%1,"roles":["user","auditor"]})").arg(sock).toStdString());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"approver_power_not_held"})");
    // The body lists no permissions at all, so it is the role key "auditor" itself that leads to
    // this refusal.
    r = call("POST", accessPath("roles/create"), state_->mgrToken, R"({"roleKey":"auditor","name":"Mine"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"approver_power_not_held"})");
    // dept_top has no leader in the fixtures, so naming the new user there would be a first
    // appointment. Leading a department is treated as approver power, just like the role.
    const std::string lead =
        QStringLiteral(R"({"userId":%1,"departmentIds":["dept_top"],"leaderRevisionByDepartment":{"dept_top":1}})")
            .arg(sock)
            .toStdString();
    r = call("POST", accessPath("department-leaders/update"), state_->mgrToken, lead);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"approver_power_not_held"})");
    // A refusal must not leave half the work behind: neither a role row nor a department may point
    // to the new user.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE "
                                   "ur.user_id=? AND r.role_key='auditor'"),
                    {sock}),
              0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM org_department WHERE leader_user_id=?"), {sock}), 0);

    // The tenant administrator still does all of it.
    r = call("POST", accessPath("users/update"), state_->adminToken, R"({"id":"appr","passwd":"Temp-pass-1"})");
    EXPECT_EQ(r.status, 200) << r.raw;
    r = call("POST", accessPath("users/set"), state_->adminToken,
             QStringLiteral(R"({"userId":%1,"roles":["user","auditor"]})").arg(sock).toStdString());
    EXPECT_EQ(r.status, 200) << r.raw;
}

TEST_F(OrgAccess, WhitelistRowAndItsTwoAuditRecords)
{
    // The route only changes data, so a GET is turned away by its method, even for the
    // administrator.
    Reply r = call("GET", accessPath("user-ip-whitelists/update"), state_->adminToken);
    EXPECT_EQ(r.status, 405);
    r = call("POST", accessPath("user-ip-whitelists/update"), state_->adminToken,
             QStringLiteral(R"({"ipWhitelist":["10.0.0.1","10.0.*"],"userIds":[%1]})").arg(state_->carol).toStdString());
    ASSERT_EQ(r.status, 200) << r.raw;
    // The policy id is built from the user's row id: for id 3 it would be USER-IP-ID-3. The list
    // is stored as a deny policy, and version 1 marks its first write.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM access_policy WHERE policy_id=? AND effect='deny' AND "
                                   "policy_version=1"),
                    {QStringLiteral("USER-IP-ID-%1").arg(state_->carol)}),
              1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.ip_whitelist.updated'")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                   "action_key='user.ip_whitelist.update'")),
              1);
}

TEST_F(OrgAccess, LeaderChangePausesTheApprovalRequest)
{
    // An empty department list takes carol off every department she leads. The map must still name
    // dept_ops with the revision the client last saw, 2 from the fixtures.
    const std::string body = QStringLiteral(R"({"userId":%1,"departmentIds":[],"leaderRevisionByDepartment":{"dept_ops":2}})")
                                 .arg(state_->carol)
                                 .toStdString();
    Reply r = call("POST", accessPath("department-leaders/update"), state_->adminToken, body);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject data = r.body.value("data").toObject();
    // The user id goes in as a number and comes back as a string, so the comparison is with a JSON
    // string.
    EXPECT_EQ(data.value("userId"), QJsonValue(QString::number(state_->carol)));
    EXPECT_EQ(data.value("pausedRequestCount").toInt(), 1);
    // Checks the stored request as well as the answer: REQ-1 went from pending to paused, and its
    // workflow version stands at 2.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM approval_request WHERE request_id='REQ-1' AND status='paused' "
                                   "AND workflow_version=2")),
              1);
    // Tries to restore carol with revision 2 again. The removal has already moved the revision on,
    // so a client working from the old view gets a conflict instead of overwriting the change.
    const std::string back =
        QStringLiteral(R"({"userId":%1,"departmentIds":["dept_ops"],"leaderRevisionByDepartment":{"dept_ops":2}})")
            .arg(state_->carol)
            .toStdString();
    r = call("POST", accessPath("department-leaders/update"), state_->adminToken, back);
    EXPECT_EQ(r.status, 409) << "the revision the client saw is stale now";
    EXPECT_EQ(r.raw, R"({"err":"department_leader_revision_stale"})");
}

}  // namespace
