// Creating, changing and deleting accounts: what each writes, who may do what, and that every refusal inside the
// transaction leaves nothing behind.
#include "user_admin_fixture.h"

#include "auth/vyrn_auth.h"
#include "db/vyrn_db_schema.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

using admin_test::compact;
using admin_test::json;
using admin_test::Result;
using admin_test::UserAdminTest;

// Drives account creation, change and deletion through the fixture's calls and compares three
// things: the HTTP-style status, the error code and the row answered. It then reads the tables
// with plain SQL, so an answer that looks right but was not stored still fails. Refusals are
// checked by taking a footprint of the database before the call and comparing it afterwards, or by
// reading back the columns the call might have touched. Tests that need an existing account mostly
// create it through the same call first. The read-gap hook lives outside the test object, so it is
// cleared after every test before the base fixture is torn down.
class UserWrites : public UserAdminTest {
protected:
    void TearDown() override
    {
        // The hook set by the race test captures that test's local variables by reference.
        // GoogleTest runs TearDown even after a fatal assertion, so clearing it here keeps a later
        // update from calling a lambda whose variables are gone.
        setUserUpdateReadGapForTests(nullptr);
        UserAdminTest::TearDown();
    }
    // Builds a new VyrnAuth for each check, so nothing remembered by an earlier object can
    // influence the result. It takes the numeric id, so callers look the name up with idOf first.
    bool passwordWorks(qint64 userId, const char* password)
    {
        return VyrnAuth(config, db()).verifyPassword(userId, QString::fromUtf8(password));
    }
};

TEST_F(UserWrites, CreateStoresTheAccountRolesProfileAndAnswersItsRow)
{
    // Several values are deliberately not in their final form: the password has blanks around it,
    // the role is "auditor" and the level is the text "7". The assertions below fix what becomes
    // of each.
    const Result r = create(R"({"id":"a.b-c_1","passwd":" Str0ng-pass ","role":"auditor","displayName":"ABC",)"
                            R"("deptCode":"D02","userLevel":"7"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    const qint64 id = idOf(QStringLiteral("a.b-c_1"));
    // Fatal, because the queries further down all select by this id and would say nothing useful
    // without a real account.
    ASSERT_GT(id, 0);
    const QJsonObject& row = r.data;
    // All three keys carry the login name, not the numeric key. The numeric key is answered as
    // text under "databaseId".
    for (const char* key : {"id", "userId", "username"})
        EXPECT_EQ(row.value(QLatin1String(key)).toString(), QStringLiteral("a.b-c_1")) << key;
    EXPECT_EQ(row.value("databaseId").toString(), QString::number(id));
    EXPECT_EQ(row.value("name").toString(), QStringLiteral("ABC"));
    // "auditor" is not carried through: the account is answered as an ordinary user, holding the
    // "user" role and no other.
    EXPECT_EQ(row.value("role").toString(), QStringLiteral("user"));
    EXPECT_EQ(row.value("roles"), QJsonValue(QJsonArray{QStringLiteral("user")}));
    EXPECT_EQ(row.value("departmentId").toString(), QStringLiteral("dept_D02"));
    EXPECT_EQ(row.value("departmentPath").toString(), QStringLiteral("Head/Ops"));
    // The level was sent as text but must be answered as a number under both spellings. QJsonValue
    // comparison also compares the type, so "7" would fail here.
    EXPECT_EQ(row.value("userLevel"), QJsonValue(7));
    EXPECT_EQ(row.value("user_level"), QJsonValue(7));
    EXPECT_EQ(row.value("departmentLeader"), QJsonValue(false));
    EXPECT_EQ(row.value("ipWhitelist"), QJsonValue(QJsonArray()));
    // isNull() is true for an explicit JSON null and false for a missing key, so this also proves
    // that "limitBytes" is present in the answer.
    EXPECT_TRUE(row.value("accountStorage").toObject().value("limitBytes").isNull()) << compact(row);
    EXPECT_EQ(row.value("primaryDepartment").toObject().value("departmentPath").toString(), QStringLiteral("Head/Ops"));

    // The password is stored trimmed: the untrimmed text no longer matches.
    EXPECT_TRUE(passwordWorks(id, "Str0ng-pass"));
    EXPECT_FALSE(passwordWorks(id, " Str0ng-pass "));
    // Joining the columns checks them all in one comparison. In SQL, NULL joined to anything gives
    // NULL, so one unset column spoils the whole text. The expected value reads as status 0, the
    // algorithm, 310000 iterations, pepper version 1, a hash of length 32 and a salt of length 16.
    EXPECT_EQ(scalar(QStringLiteral("SELECT status || '/' || algo || '/' || iterations || '/' || pepper_version || '/' "
                                    "|| length(password_hash) || '/' || length(salt) FROM app_user WHERE id=?"),
                     {id})
                  .toString(),
              QStringLiteral("0/pbkdf2_sha256/310000/1/32/16"));
    // The title needs COALESCE because none was sent and a NULL would blank out the joined text.
    // The level 7 is the same value that the answer showed, now read from the profile row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COALESCE(title_name, 'NULL') || '/' || sort_order || '/' || status || "
                                    "'/' || user_level FROM user_org_profile WHERE user_id=? AND tenant_id=?"),
                     {id, tenant})
                  .toString(),
              QStringLiteral("NULL/0/0/7"));
}

TEST_F(UserWrites, CreateReadsEachMemberFromItsFirstSpelling)
{
    // "passwd" over "password", "id" over "username", "name" over "displayName", "mobile" over "phone".
    Result r = create(R"({"id":"first","username":"second","passwd":"Good-pass1","password":"x",)"
                      R"("name":"N1","displayName":"N2","mobile":"13800000000","phone":"13900000000"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value("username").toString(), QStringLiteral("first"));
    EXPECT_EQ(r.data.value("name").toString(), QStringLiteral("N1"));
    EXPECT_EQ(r.data.value("mobile").toString(), QStringLiteral("13800000000"));
    // The losing spelling must not produce an account of its own either.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE username='second'")), 0);
    EXPECT_TRUE(passwordWorks(idOf(QStringLiteral("first")), "Good-pass1"));

    // Without a name the display name is the user name; without profile keys the profile row is empty.
    r = create(R"({"username":"noname","password":"Good-pass1"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value("name").toString(), QStringLiteral("noname"));
    // A profile row exists even though the body named nothing for it: department and title are
    // NULL and the level is 0. Later tests rely on this when they look for a title in an existing
    // row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COALESCE(department_id, 'NULL') || '/' || COALESCE(title_id, 'NULL') || "
                                    "'/' || user_level FROM user_org_profile WHERE user_id=?"),
                     {idOf(QStringLiteral("noname"))})
                  .toString(),
              QStringLiteral("NULL/NULL/0"));

    // 64 characters is the longest name.
    const QString longest(64, QLatin1Char('x'));
    // The name is built in code, so its length is exactly 64 and does not depend on counting
    // characters in a literal.
    r = create(QJsonObject{{"id", longest}, {"passwd", "Good-pass1"}}, admin());
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
}

TEST_F(UserWrites, CreateAdministratorAccountsOnlyByAnAdministrator)
{
    // The request says "admin", the answered role is "admin", but the stored roles are
    // "system_admin" plus "user". The list is sorted before comparison, so its order is not part
    // of the rule.
    Result r = create(R"({"id":"boss","passwd":"Good-pass1","role":"admin"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value("role").toString(), QStringLiteral("admin"));
    EXPECT_EQ(sortedTexts(r.data.value("roles")), (QStringList{"system_admin", "user"}));

    const QString before = footprint();
    // The same kind of request from a manager fails on the role asked for, not on the right to
    // create accounts. That is why the code is "role_scope_forbidden" here and "permission_denied"
    // for the plain user below.
    r = create(json(R"({"id":"boss2","passwd":"Good-pass1","role":"admin"})"), manager());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("role_scope_forbidden"));
    EXPECT_EQ(footprint(), before);

    // A manager creates ordinary accounts; somebody without "user:manage" creates none.
    r = create(json(R"({"id":"worker","passwd":"Good-pass1"})"), manager());
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    r = create(json(R"({"id":"worker2","passwd":"Good-pass1"})"), plain());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("permission_denied"));
}

TEST_F(UserWrites, CreateRefusalsLeaveNoRowBehind)
{
    // Status 9 is the value a deletion leaves on account and profile rows. The department row
    // exists, yet naming it must give the same 404 as a code that was never there. It is inserted
    // before the footprint is taken, so it belongs to the baseline.
    scalar(QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, status, "
                          "created_at, updated_at) VALUES(?, ?, 'dept_GONE', 'GONE', 'Gone', 9, 1, 1)"),
           {corp, tenant});
    // The rows separate malformed input from conflicts with stored data. Responsible departments
    // without any revision map are a bad request (400), while an empty map is well formed but does
    // not match the current revision (409). Levels 13 and -1 lie outside the accepted range, and a
    // password made of blanks counts as missing because it is trimmed.
    const struct Case {
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {R"({"passwd":"Good-pass1"})", 400, "bad_user_request"},
        {R"({"id":"x1"})", 400, "bad_user_request"},
        {R"({"id":"x1","passwd":"   "})", 400, "bad_user_request"},
        {R"({"id":"with blank","passwd":"Good-pass1"})", 400, "bad_username"},
        {R"({"id":"a@b","passwd":"Good-pass1"})", 400, "bad_username"},
        {R"({"id":"Zoë","passwd":"Good-pass1"})", 400, "bad_username"},
        {R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","passwd":"Good-pass1"})", 400,
         "bad_username"},
        {R"({"id":"x1","passwd":"Sh0rt"})", 400, "password_too_short"},
        {R"({"id":"x1","passwd":"onlylowercase"})", 400, "password_complexity_failed"},
        {R"({"id":"ta","passwd":"Good-pass1"})", 409, "user_exists"},
        {R"({"id":"x1","passwd":"Good-pass1","deptCode":"NOPE"})", 404, "department_not_found"},
        {R"({"id":"x1","passwd":"Good-pass1","departmentId":"dept_GONE"})", 404, "department_not_found"},
        {R"({"id":"x1","passwd":"Good-pass1","userLevel":13})", 400, "bad_user_level"},
        {R"({"id":"x1","passwd":"Good-pass1","user_level":-1})", 400, "bad_user_level"},
        {R"({"id":"x1","passwd":"Good-pass1","responsibleDepartmentIds":["dept_D01"]})", 400,
         "bad_responsible_departments"},
        {R"({"id":"x1","passwd":"Good-pass1","responsibleDepartmentIds":["dept_D01"],)"
         R"("leaderRevisionByDepartment":{}})",
         409, "department_leader_revision_stale"},
    };
    // One baseline serves the whole loop. Most rows reuse the name "x1", so an account left behind
    // by one refusal would also show up in the following rows, as a changed footprint or as
    // "user_exists".
    const QString before = footprint();
    for (const Case& c : cases) {
        const Result r = create(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.err, QLatin1String(c.err)) << c.body;
        EXPECT_TRUE(r.data.isEmpty()) << c.body;
        EXPECT_EQ(footprint(), before) << c.body;
    }
}

TEST_F(UserWrites, CreateLeadsTheDepartmentsItIsGiven)
{
    // The map states the revision the caller believes is current. D02 starts at 1, so the claim
    // holds and the new account takes the leadership in the same call that creates it.
    const Result r = create(R"({"id":"chief","passwd":"Good-pass1","responsibleDepartmentIds":["dept_D02"],)"
                            R"("leaderRevisionByDepartment":{"dept_D02":1}})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(leaderOf("D02").toLongLong(), idOf(QStringLiteral("chief")));
    EXPECT_EQ(r.data.value("departmentLeader"), QJsonValue(true));
    // Taking the lead raises the revision from 1 to 2. The answer gives the new number, which is
    // the one a following change has to send.
    EXPECT_EQ(r.data.value("leaderRevisionByDepartment"), QJsonValue(QJsonObject{{"dept_D02", 2}}));
}

TEST_F(UserWrites, SmsSecondFactorNeedsAMobileForActiveAccounts)
{
    // The policy is switched on before the footprint is taken, so this change is not mistaken for
    // something the refused creation wrote.
    scalar(QStringLiteral("UPDATE account_policy SET sms_enabled=1 WHERE tenant_id=?"), {tenant});
    const QString before = footprint();
    Result r = create(R"({"id":"nomobile","passwd":"Good-pass1"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.err, QStringLiteral("sms_active_user_mobile_missing"));
    EXPECT_EQ(footprint(), before);
    // The number is sent as "phone" here, and it satisfies the mobile requirement just as "mobile"
    // would.
    r = create(R"({"id":"withmobile","passwd":"Good-pass1","phone":"13800000000"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();

    // Clearing the mobile of an active account is refused; of an account being disabled it is not.
    r = update(R"({"id":"withmobile","mobile":""})");
    EXPECT_EQ(r.err, QStringLiteral("sms_active_user_mobile_missing"));
    // Reads the column as well, because the refusal alone would not show that the old number
    // survived.
    EXPECT_EQ(scalar(QStringLiteral("SELECT mobile FROM app_user WHERE username='withmobile'")).toString(),
              QStringLiteral("13800000000"));
    // Both changes arrive in one body, so the requirement has to be judged by the status the
    // account will have, not the one it has now. The empty text is stored as NULL, as the next
    // query shows.
    r = update(R"({"id":"withmobile","mobile":"","enabled":false})");
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_TRUE(scalar(QStringLiteral("SELECT mobile FROM app_user WHERE username='withmobile'")).isNull());
}

TEST_F(UserWrites, OneNamePerTenantWhateverItsStatus)
{
    ASSERT_EQ(create(R"({"id":"bob","passwd":"Good-pass1"})").status, 200);
    QString before = footprint();
    Result r = create(R"({"id":"bob","passwd":"Good-pass1"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.err, QStringLiteral("user_exists"));
    EXPECT_EQ(footprint(), before);

    // Deletion keeps the row and marks it, so the name stays taken. The footprint is taken again
    // afterwards because the deletion itself changed the data.
    ASSERT_EQ(remove(R"({"id":"bob"})", admin()).status, 200);
    before = footprint();
    r = create(R"({"id":"bob","passwd":"Good-pass1"})");
    EXPECT_EQ(r.err, QStringLiteral("user_exists"));
    EXPECT_EQ(footprint(), before);

    // The deleted account comes back through update.
    r = update(R"({"id":"bob","status":"0"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(statusOf(QStringLiteral("bob")), 0);

    // A name differing only in case is another name.
    EXPECT_EQ(create(R"({"id":"Bob","passwd":"Good-pass1"})").status, 200);
}

TEST_F(UserWrites, UpdateStatusMembers)
{
    ASSERT_EQ(create(R"({"id":"sam","passwd":"Good-pass1"})").status, 200);
    // The rows run in order on one account, and each row except the last flips the status its
    // predecessor left, so an ignored member would be noticed. The text "false" is not the JSON
    // value false: it takes the account from 1 back to 0. The last row starts at 0 and must stay
    // there, so update cannot be used to set the deleted status 9.
    const struct Case {
        const char* body;
        int status;
    } cases[] = {
        {R"({"id":"sam","enabled":false})", 1},     {R"({"id":"sam","enabled":"false"})", 0},
        {R"({"id":"sam","status":"disabled"})", 1}, {R"({"id":"sam","status":"active"})", 0},
        {R"({"id":"sam","status":"1"})", 1},        {R"({"id":"sam","status":"0"})", 0},
        {R"({"id":"sam","status":1})", 1},          {R"({"id":"sam","enabled":true})", 0},
        {R"({"id":"sam","status":"9"})", 0},
    };
    for (const Case& c : cases) {
        const Result r = update(c.body);
        ASSERT_EQ(r.status, 200) << c.body << " " << r.err.toStdString();
        EXPECT_EQ(statusOf(QStringLiteral("sam")), c.status) << c.body;
        // The answer must carry the status as a number, even where the request sent it as text.
        EXPECT_EQ(r.data.value("status"), QJsonValue(c.status)) << c.body;
    }
}

TEST_F(UserWrites, UpdateChangesOnlyWhatItNames)
{
    // Fills every member that is examined later, so that a value lost by an update which did not
    // name it becomes visible.
    ASSERT_EQ(create(R"({"id":"kim","passwd":"Good-pass1","name":"Kim","email":"k@x","mobile":"13800000000",)"
                     R"("deptCode":"D01","titleName":"Clerk","userLevel":3})")
                  .status,
              200);
    // Repeating the same user name is accepted, and an empty "userId" does not count as a
    // different name. The empty e-mail does count as a change and is stored as NULL, while name,
    // mobile, title and department stay as they were.
    Result r = update(R"({"id":"kim","username":"kim","userId":"","email":""})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_TRUE(scalar(QStringLiteral("SELECT email FROM app_user WHERE username='kim'")).isNull());
    EXPECT_EQ(r.data.value("name").toString(), QStringLiteral("Kim"));
    EXPECT_EQ(r.data.value("mobile").toString(), QStringLiteral("13800000000"));
    EXPECT_EQ(r.data.value("titleName").toString(), QStringLiteral("Clerk"));
    EXPECT_EQ(r.data.value("deptCode").toString(), QStringLiteral("D01"));

    // An empty name is stored as NULL and the row shows the user name.
    r = update(R"({"id":"kim","name":"","title":"Chief","departmentId":""})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value("name").toString(), QStringLiteral("kim"));
    EXPECT_EQ(r.data.value("titleName").toString(), QStringLiteral("Chief"));
    // An empty "departmentId" takes the account out of its department. The level was not named in
    // that body, so it is still 3 even though the same profile row was written.
    EXPECT_EQ(r.data.value("departmentId").toString(), QString());
    EXPECT_EQ(r.data.value("userLevel"), QJsonValue(3));

    // The account is found by "id", and a "username" that differs from it is refused as an attempt
    // to rename.
    r = update(R"({"id":"kim","username":"other"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.err, QStringLiteral("immutable_username"));
    r = update(R"({"id":"nobody","email":"a@b"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.err, QStringLiteral("not_found"));
    r = update(R"({"email":"a@b"})");
    EXPECT_EQ(r.err, QStringLiteral("bad_user_request"));
}

TEST_F(UserWrites, WhoMayUpdateWhat)
{
    // For one's own account, naming a restricted member is enough to be refused: "roles" as an
    // empty list and "departmentId" as null fail just like real values. The order matters for the
    // final check, because the manager's change to "plain" comes after that user's own change and
    // overwrites the e-mail.
    const struct Case {
        const char* who;
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        // Everybody changes their own name, e-mail and mobile, and nothing else.
        {"plain", R"({"id":"plain","email":"p@x","name":"P"})", 200, ""},
        {"mgr", R"({"id":"mgr","email":"m@x"})", 200, ""},
        {"plain", R"({"id":"plain","status":"0"})", 403, "permission_denied"},
        {"mgr", R"({"id":"mgr","enabled":true})", 403, "permission_denied"},
        {"mgr", R"({"id":"mgr","passwd":"Good-pass1"})", 403, "permission_denied"},
        {"mgr", R"({"id":"mgr","role":"admin"})", 403, "permission_denied"},
        {"mgr", R"({"id":"mgr","roles":[]})", 403, "permission_denied"},
        {"mgr", R"({"id":"mgr","departmentId":null})", 403, "permission_denied"},
        {"plain", R"({"id":"plain","title":"x"})", 403, "permission_denied"},
        // Others' accounts: a manager, but never an administrator's account unless an administrator.
        {"plain", R"({"id":"mgr","email":"x@x"})", 403, "permission_denied"},
        {"mgr", R"({"id":"plain","email":"x@x","status":"1"})", 200, ""},
        {"mgr", R"({"id":"ta","email":"x@x"})", 403, "role_scope_forbidden"},
        {"ta", R"({"id":"ta","email":"t@x","userLevel":2})", 200, ""},
    };
    for (const Case& c : cases) {
        const QString who = QLatin1String(c.who);
        const AuthUser u = who == QLatin1String("ta") ? admin() : who == QLatin1String("mgr") ? manager() : plain();
        // Gathers the e-mails of the three fixed accounts in id order into one text. GROUP_CONCAT
        // skips NULL, so COALESCE keeps a place for an account without an e-mail; otherwise a
        // value moving from one account to another could go unseen.
        const QString emailsSql = QStringLiteral(
            "SELECT GROUP_CONCAT(e, '|') FROM (SELECT COALESCE(email, '') AS e FROM app_user WHERE id IN (?, ?, ?) "
            "ORDER BY id)");
        const QString beforeEmails = scalar(emailsSql, {adminId, managerId, plainId}).toString();
        const Result r = update(json(c.body), u);
        EXPECT_EQ(r.status, c.status) << c.who << " " << c.body;
        EXPECT_EQ(r.err, QLatin1String(c.err)) << c.who << " " << c.body;
        // An accepted change is expected to alter the e-mails, so the comparison is made for
        // refusals alone. It covers all three accounts, not just the one named in the body.
        if (c.status != 200) {
            EXPECT_EQ(scalar(emailsSql, {adminId, managerId, plainId}).toString(), beforeEmails)
                << c.who << " " << c.body;
        }
    }
    // First "p@x" was written by the user, then "x@x" by the manager. Finding the latter proves
    // that the accepted changes really reached the table.
    EXPECT_EQ(scalar(QStringLiteral("SELECT email FROM app_user WHERE id=?"), {plainId}).toString(),
              QStringLiteral("x@x"));
}

TEST_F(UserWrites, UpdateRefusedWhenTheAccountChangedBetweenItsReads)
{
    ASSERT_EQ(create(R"({"id":"race","passwd":"Good-pass1","email":"old@x"})").status, 200);
    const qint64 id = idOf(QStringLiteral("race"));
    int gaps = 0;
    // The hook runs inside update, between its two reads of the account, and changes the status
    // there. This reproduces a competing writer without threads or timing.
    setUserUpdateReadGapForTests([&] {
        ++gaps;
        scalar(QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {id});
    });
    const Result r = update(R"({"id":"race","email":"new@x","titleName":"T"})");
    // Exactly one call shows that the gap was reached and that update did not start over by itself
    // after noticing the change.
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.err, QStringLiteral("user_state_changed"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT email FROM app_user WHERE id=?"), {id}).toString(), QStringLiteral("old@x"));
    // Creation already wrote a profile row for this account, so counting rows would prove nothing.
    // The test looks for a title instead, which the refused update would have set.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM user_org_profile WHERE user_id=? AND title_name IS NOT NULL"),
                    {id}),
              0);
}

TEST_F(UserWrites, PasswordResetEndsSessionsAndForcesAChange)
{
    ASSERT_EQ(create(R"({"id":"reset","passwd":"Good-pass1"})").status, 200);
    const qint64 id = idOf(QStringLiteral("reset"));
    // Two open sessions are seeded so that the revoked count of 2 comes from real rows. No
    // challenge is seeded, hence the 0 further down.
    seed.tenantSession(id, tenant, corp);
    seed.tenantSession(id, tenant, corp);
    const Result r = update(R"({"id":"reset","passwd":" New-pass22 "})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value("passwordReset"), QJsonValue(true));
    EXPECT_EQ(r.data.value("reauthenticationRequired"), QJsonValue(true));
    EXPECT_EQ(r.data.value("revokedSessionCount"), QJsonValue(2));
    EXPECT_EQ(r.data.value("invalidatedChallengeCount"), QJsonValue(0));
    EXPECT_EQ(r.data.value("username").toString(), QStringLiteral("reset"));
    // Sessions are ended by filling "revoked_at", so the query counts those where it is still
    // NULL.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=? AND revoked_at IS NULL"), {id}), 0);
    // The expected "1/2" means that the user must choose a new password and that the credential
    // version stands at 2 after this one reset.
    EXPECT_EQ(scalar(QStringLiteral("SELECT must_change_password || '/' || credential_version FROM app_user WHERE id=?"),
                     {id})
                  .toString(),
              QStringLiteral("1/2"));
    // The new password was sent with blanks around it and is trimmed on this path too, as it is at
    // creation.
    EXPECT_TRUE(passwordWorks(id, "New-pass22"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='credential.password.admin_reset'")),
              1);

    // A refused password changes nothing; "password" is not read by update.
    Result bad = update(R"({"id":"reset","passwd":"short"})");
    EXPECT_EQ(bad.err, QStringLiteral("password_too_short"));
    bad = update(R"({"id":"reset","password":"Other-pass33"})");
    EXPECT_EQ(bad.status, 200);
    EXPECT_FALSE(bad.data.contains("passwordReset"));
    EXPECT_TRUE(passwordWorks(id, "New-pass22"));
}

TEST_F(UserWrites, DisablingEndsLeadershipsAndKeepsTheRestOfTheBodyOut)
{
    ASSERT_EQ(create(R"({"id":"lead","passwd":"Good-pass1"})").status, 200);
    const qint64 id = idOf(QStringLiteral("lead"));
    // The leadership is placed directly by the fixture, so the account leads D01 without having
    // gone through the call under test.
    lead("D01", id);
    // Disabled: the responsible departments of the same body are ignored.
    Result r = update(R"({"id":"lead","enabled":false,"responsibleDepartmentIds":["dept_D02"],)"
                      R"("leaderRevisionByDepartment":{"dept_D02":1}})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // D01 loses its leader because of the disabling. D02 stays empty although its revision in the
    // body was right, so the account did not swap one department for the other.
    EXPECT_TRUE(leaderOf("D01").isNull());
    EXPECT_TRUE(leaderOf("D02").isNull());
    EXPECT_EQ(r.data.value("departmentLeader"), QJsonValue(false));
    // The reason is compared as exact text inside the audit details, so rewording it in the
    // application breaks this check. One event is expected for the one leadership that ended.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type="
                                   "'organization.department_leaders.changed' AND "
                                   "json_extract(details_json, '$.reason')='账号已停用'")),
              1);
    // No session row is written by disabling.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=?"), {id}), 0);
}

TEST_F(UserWrites, ResponsibleDepartmentsNeedTheCurrentRevisions)
{
    ASSERT_EQ(create(R"({"id":"head","passwd":"Good-pass1"})").status, 200);
    const qint64 id = idOf(QStringLiteral("head"));
    // Sets the revision of D01 to 4, so that a wrong number, such as the 3 in the table below, can
    // be told apart from the current one.
    lead("D01", id, 4);
    // The list replaces the whole set of led departments, so the map must also cover a department
    // being given up: an empty list without D01's revision is stale. Wrong shapes, such as a
    // missing map, text instead of a list, repeated ids, blanks or numbers as ids, give 400.
    // Revisions 0, 2.5 and 3 do not match 4 and give 409. An unknown department gives 404 although
    // D01's revision is right.
    const struct Case {
        const char* tail;
        int status;
        const char* err;
    } refusals[] = {
        {R"("responsibleDepartmentIds":[],"leaderRevisionByDepartment":{})", 409, "department_leader_revision_stale"},
        {R"("responsibleDepartmentIds":[])", 400, "bad_responsible_departments"},
        {R"("responsibleDepartmentIds":"dept_D01","leaderRevisionByDepartment":{"dept_D01":4})", 400,
         "bad_responsible_departments"},
        {R"("responsibleDepartmentIds":["dept_D02","dept_D02"],"leaderRevisionByDepartment":{"dept_D01":4,"dept_D02":1})",
         400, "bad_responsible_departments"},
        {R"("responsibleDepartmentIds":["  "],"leaderRevisionByDepartment":{"dept_D01":4})", 400,
         "bad_responsible_departments"},
        {R"("responsibleDepartmentIds":[12],"leaderRevisionByDepartment":{"dept_D01":4})", 400,
         "bad_responsible_departments"},
        {R"("responsibleDepartmentIds":[],"leaderRevisionByDepartment":{"dept_D01":0})", 409,
         "department_leader_revision_stale"},
        {R"("responsibleDepartmentIds":[],"leaderRevisionByDepartment":{"dept_D01":2.5})", 409,
         "department_leader_revision_stale"},
        {R"("responsibleDepartmentIds":[],"leaderRevisionByDepartment":{"dept_D01":3})", 409,
         "department_leader_revision_stale"},
        {R"("responsibleDepartmentIds":["dept_NONE"],"leaderRevisionByDepartment":{"dept_D01":4,"dept_NONE":1})",
         404, "department_not_found"},
    };
    for (const Case& c : refusals) {
        // The e-mail travels with every refused body. If it were saved before the departments are
        // checked and not taken back, the last assertion in the loop would find it.
        const std::string body = std::string(R"({"id":"head","email":"changed@x",)") + c.tail + "}";
        const Result r = update(json(body.c_str()), admin());
        EXPECT_EQ(r.status, c.status) << body;
        EXPECT_EQ(r.err, QLatin1String(c.err)) << body;
        EXPECT_EQ(leaderOf("D01").toLongLong(), id) << body;
        EXPECT_TRUE(scalar(QStringLiteral("SELECT email FROM app_user WHERE id=?"), {id}).isNull()) << body;
    }
    // Text revisions count; the right ones move the leadership in one step.
    Result r = update(R"({"id":"head","responsibleDepartmentIds":["dept_D03"],)"
                      R"("leaderRevisionByDepartment":{"dept_D01":"4","dept_D03":1}})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_TRUE(leaderOf("D01").isNull());
    EXPECT_EQ(leaderOf("D03").toLongLong(), id);
    // D01 was sent as the text "4" and D03 as 1. D03 moves to revision 2, and the answer lists
    // just the department led now, not the one given up.
    EXPECT_EQ(r.data.value("leaderRevisionByDepartment"), QJsonValue(QJsonObject{{"dept_D03", 2}}));
    const QJsonObject led = r.data.value("responsibleDepartments").toArray().first().toObject();
    EXPECT_EQ(led.value("departmentPath").toString(), QStringLiteral("Head/Ops/Desk"));
    EXPECT_EQ(led.value("leaderRevision"), QJsonValue(2));

    // An empty list gives up every leadership, and the 2 sent here is the revision answered by the
    // previous call.
    r = update(R"({"id":"head","responsibleDepartmentIds":[],"leaderRevisionByDepartment":{"dept_D03":2}})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_TRUE(leaderOf("D03").isNull());
}

TEST_F(UserWrites, DeleteIsSoftAndEndsSessionsAndLeaderships)
{
    // The account belongs to D01 but leads D02, so membership and leadership can be told apart
    // when the deletion ends the latter.
    ASSERT_EQ(create(R"({"id":"gone","passwd":"Good-pass1","deptCode":"D01"})").status, 200);
    const qint64 id = idOf(QStringLiteral("gone"));
    lead("D02", id);
    seed.tenantSession(id, tenant, corp);

    // The administrator is stopped for deleting the own account, while the manager, naming the
    // same account, is stopped for its role. The order of these calls does not matter because none
    // of them may change anything, which the two status checks below confirm.
    Result r = remove(R"({"id":"ta"})", admin());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.err, QStringLiteral("self_delete_forbidden"));
    r = remove(R"({"id":"ta"})", manager());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("role_scope_forbidden"));
    r = remove(R"({"id":"gone"})", plain());
    EXPECT_EQ(r.status, 403);
    r = remove(R"({})", admin());
    EXPECT_EQ(r.err, QStringLiteral("bad_user_request"));
    EXPECT_EQ(statusOf(QStringLiteral("ta")), 0);
    EXPECT_EQ(statusOf(QStringLiteral("gone")), 0);
    // A department leader approves: only a caller who may grant that may delete it.
    r = remove(R"({"username":"gone"})", manager());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("approver_power_not_held"));
    EXPECT_EQ(statusOf(QStringLiteral("gone")), 0);
    EXPECT_EQ(leaderOf("D02").toLongLong(), id);

    // Deletion accepts "username" in place of "id". The administrator passes where the manager was
    // refused for the same body.
    r = remove(R"({"username":"gone"})", admin());
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // Compares the whole object, so an additional key in the answer would fail the test as well.
    EXPECT_EQ(r.data, (QJsonObject{{"id", "gone"}, {"status", 9}, {"deleted", true}}));
    EXPECT_EQ(statusOf(QStringLiteral("gone")), 9);
    // The profile row is kept and marked with 9 like the account, so both have to be brought back
    // later.
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM user_org_profile WHERE user_id=?"), {id}).toInt(), 9);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=? AND revoked_at IS NULL"), {id}), 0);
    EXPECT_TRUE(leaderOf("D02").isNull());
    // The role rows stay with the account.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM user_role WHERE user_id=?"), {id}), 1);

    // A deleted account counts as missing for a second deletion, although update still finds it,
    // as the next step shows.
    r = remove(R"({"id":"gone"})", admin());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.err, QStringLiteral("not_found"));

    // Profile members revive a deleted profile.
    r = update(R"({"id":"gone","status":"0","titleName":"Back"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The status in the body restores the account row, and the title is the profile member that
    // brings the profile row from 9 back to 0.
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM user_org_profile WHERE user_id=?"), {id}).toInt(), 0);
}

TEST_F(UserWrites, AFailingStepRollsTheWholeAccountBack)
{
    // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction open.
    // Earlier writes of the same call therefore vanish only if the code rolls back itself, which
    // is what the footprint checks.
    scalar(QStringLiteral("CREATE TRIGGER refuse_profile BEFORE INSERT ON user_org_profile BEGIN "
                          "SELECT RAISE(ABORT, 'profile refused'); END"));
    const QString before = footprint();
    Result r = create(R"({"id":"half","passwd":"Good-pass1"})");
    EXPECT_EQ(r.status, 500);
    // Only the prefix is compared, since the text after the colon is not fixed by this test.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("user_org_profile_update_failed:"))) << r.err.toStdString();
    EXPECT_EQ(footprint(), before);

    // The same for an update: the row change and the password change go back together.
    scalar(QStringLiteral("DROP TRIGGER refuse_profile"));
    // This trigger reacts to changes of an existing profile row, not to new ones. The row is
    // therefore inserted next, which works because the first trigger has been dropped; without it
    // the update could insert a row and never meet the trigger.
    scalar(QStringLiteral("CREATE TRIGGER refuse_profile_update BEFORE UPDATE ON user_org_profile BEGIN "
                          "SELECT RAISE(ABORT, 'profile refused'); END"));
    scalar(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, created_at, updated_at) "
                          "SELECT corp_id, tenant_id, id, 1, 1 FROM app_user WHERE id=?"),
           {plainId});
    // Remembers the version before the call, so the check does not depend on the number the
    // fixture starts with.
    const qint64 version =
        scalar(QStringLiteral("SELECT credential_version FROM app_user WHERE id=?"), {plainId}).toLongLong();
    // One body touches the account row, the password and the profile, and just the profile write
    // is made to fail. The e-mail and the credential version must go back with it.
    r = update(R"({"id":"plain","email":"e@x","passwd":"Good-pass1","titleName":"T"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("user_org_profile_update_failed:"))) << r.err.toStdString();
    EXPECT_TRUE(scalar(QStringLiteral("SELECT email FROM app_user WHERE id=?"), {plainId}).isNull());
    EXPECT_EQ(scalar(QStringLiteral("SELECT credential_version FROM app_user WHERE id=?"), {plainId}).toLongLong(),
              version);
    // The audit entry for the password reset belongs to the same transaction, so a reset that was
    // rolled back leaves no record of having happened.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='credential.password.admin_reset'")),
              0);
}

TEST_F(UserWrites, ASchemaWithDuplicateNamesIsRefusedUnchanged)
{
    // The unique index would reject the second "twin", so it has to go before the duplicates can
    // be seeded.
    scalar(QStringLiteral("DROP INDEX ux_app_user_tenant_username"));
    seed.user(tenant, corp, QStringLiteral("twin"));
    seed.user(tenant, corp, QStringLiteral("twin"));
    // Confirms that both rows were really inserted; otherwise the checks below would run on a
    // database without duplicates.
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    QString err;
    EXPECT_FALSE(checkUniqueUsernames(db(), &err));
    // The message names the tenant and the user name, so the conflicting rows can be found from
    // the error alone.
    EXPECT_EQ(err, QStringLiteral("schema_duplicate_username:tenant=%1:username=twin").arg(tenant));
    err.clear();
    EXPECT_FALSE(handle->applySchemaFile(&err, false));
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_duplicate_username:"))) << err.toStdString();
    // Both rows are still there and the index is still absent: applying the schema does not choose
    // a row to delete, and it reports failure rather than going on without the index.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE username='twin'")), 2);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='ux_app_user_tenant_username'")), 0);

    // Once the duplicate is gone the schema brings the index back.
    scalar(QStringLiteral("DELETE FROM app_user WHERE id=(SELECT MAX(id) FROM app_user WHERE username='twin')"));
    // Empties the text of the earlier refusal, so a message printed here belongs to this call.
    err.clear();
    EXPECT_TRUE(handle->applySchemaFile(&err, false)) << err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='ux_app_user_tenant_username'")), 1);
}

}  // namespace
