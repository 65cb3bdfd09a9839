// The real zulvas-drogon administering accounts: an account created through the API signs in with its trimmed
// password, shows the departments set up through the organisation routes, loses its sessions to an administrator's
// password reset, its leaderships to being disabled, and its access to deletion.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace user_admin_test {

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kCurrent;
// Route paths used as the targets of call(). They are full paths starting at /api/v2, because
// call() passes the target on unchanged.
constexpr char kMutate[] = "/api/v2/contacts-groups/directory-departments/mutate";
constexpr char kLeaders[] = "/api/v2/organization-access/department-leaders/update";
constexpr char kCreate[] = "/api/v2/organization-access/users/create";
constexpr char kUpdate[] = "/api/v2/organization-access/users/update";
constexpr char kDelete[] = "/api/v2/organization-access/users/delete";
constexpr char kSearch[] = "/api/v2/organization-access/users/search";

// Each test gets its own fixture object, and with it its own server and a freshly signed-in
// bootstrap administrator. Requests go through call(), answers are unpacked by dataOf() and
// errOf(), and scalar() reads the database behind the server to confirm what an answer claims or
// leaves out.
class UserAdministration : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        std::string failure;
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // started server and a usable adminToken.
        ASSERT_TRUE(server.initialise(QStringLiteral("single"), &failure)) << failure;
        ASSERT_TRUE(server.start(&failure)) << failure;
        adminToken = login("boot-admin", LoginServer::kBootstrapPassword);
        ASSERT_FALSE(adminToken.isEmpty());
    }

    using Reply = httptest::ApiReply;
    // Login passes an empty token because there is no session yet; the other calls pass the token
    // of the account they act for.
    Reply call(const char* target, const std::string& body, const QString& token)
    {
        return httptest::apiCall(server.port(), "POST", target, body, token);
    }
    // A missing "data" gives an empty object, and fields read from it give defaults such as 0 or
    // an empty string. The tests therefore assert the status before trusting a field.
    static QJsonObject dataOf(const Reply& r) { return r.body.value("data").toObject(); }
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }
    // Returns an empty string both for a refused login and for a 200 answer without a token, so
    // callers check isEmpty(). The body is built as JSON rather than pasted together, so quotes in
    // a password stay escaped.
    QString login(const char* user, const char* password)
    {
        const QJsonObject body{{"username", QLatin1String(user)}, {"passwd", QString::fromUtf8(password)}};
        const Reply r = call(kLogin, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), QString());
        return r.status == 200 ? dataOf(r).value("token").toString() : QString();
    }
    // Opens the database for one statement and releases it on return, so no test connection stays
    // open between requests to the server.
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb db(server.dbPath());
        return db.exec(sql, values);
    }

    LoginServer server;
    QString adminToken;
};

// One account carried through its whole life. The steps depend on one another and cannot be
// reordered: the user token, the leadership and the deleted name all come from earlier steps.
TEST_F(UserAdministration, AnAccountFromCreationToDeletion)
{
    Reply r = call(kMutate, R"({"action":"create","deptCode":"D01","name":"Head"})", adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    // D01 has to exist first, since D02 names it as parent. The names along that chain give the
    // path "Head/Ops" expected below.
    r = call(kMutate, R"({"action":"create","deptCode":"D02","name":"Ops","parentDeptCode":"D01"})", adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;

    // The body tests what the server makes of its input: the password has spaces around it, the
    // level is the string "7", and a role "auditor" is asked for although the answer must show
    // only "user".
    r = call(kCreate,
             R"({"id":"a.b-c_1","passwd":" Str0ng-pass ","role":"auditor","displayName":"ABC","deptCode":"D02",)"
             R"("userLevel":"7"})",
             adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    QJsonObject row = dataOf(r);
    EXPECT_EQ(row.value("departmentPath").toString(), QStringLiteral("Head/Ops"));
    EXPECT_EQ(row.value("roles"), QJsonValue(QJsonArray{"user"}));
    // toInt() gives 0 for a JSON string, so this passes only if the answer holds a real number.
    EXPECT_EQ(row.value("userLevel").toInt(), 7);
    // The id arrives as a string; a missing or malformed one converts to 0 and stops the test at
    // the next assertion.
    const qint64 id = row.value("databaseId").toString().toLongLong();
    ASSERT_GT(id, 0);

    // The trimmed password signs in; the route layer recorded the creation.
    const QString userToken = login("a.b-c_1", "Str0ng-pass");
    ASSERT_FALSE(userToken.isEmpty());
    EXPECT_EQ(call(kCurrent, "{}", userToken).status, 200);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key='user.create'")).toInt(), 1);

    // Made a leader through the organisation route, the list shows it with the revision to send back.
    const qint64 revision =
        scalar(QStringLiteral("SELECT leader_revision FROM org_department WHERE dept_code='D01'")).toLongLong();
    // The revision sent must be the one just read. A successful change raises it by one, so if 3
    // is read and sent, the search below has to show 4.
    r = call(kLeaders,
             QStringLiteral(R"({"userId":%1,"departmentIds":["dept_D01"],"leaderRevisionByDepartment":{"dept_D01":%2}})")
                 .arg(id)
                 .arg(revision)
                 .toStdString(),
             adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    r = call(kSearch, R"({"kw":"a.b"})", adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_EQ(dataOf(r).value("rows").toArray().size(), 1) << r.raw;
    row = dataOf(r).value("rows").toArray().first().toObject();
    EXPECT_EQ(row.value("departmentLeader"), QJsonValue(true));
    EXPECT_EQ(row.value("leaderRevisionByDepartment").toObject().value("dept_D01").toInteger(), revision + 1);
    EXPECT_EQ(row.value("effectiveStatus").toString(), QStringLiteral("active"));

    // An administrator's reset ends the session and forces a change at the next login.
    r = call(kUpdate, R"({"id":"a.b-c_1","passwd":"New-pass22"})", adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("passwordReset"), QJsonValue(true));
    // The one session counted is the login behind userToken, which the next call finds refused
    // with 401.
    EXPECT_EQ(dataOf(r).value("revokedSessionCount").toInt(), 1);
    EXPECT_EQ(call(kCurrent, "{}", userToken).status, 401);
    // Sent directly rather than through login(), which returns only the token and would lose the
    // state checked here.
    r = call(kLogin, R"({"username":"a.b-c_1","passwd":"New-pass22"})", QString());
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("state").toString(), QStringLiteral("passwordChangeRequired"));

    // Disabling ends the leadership; the user name never changes.
    r = call(kUpdate, R"({"id":"a.b-c_1","username":"renamed"})", adminToken);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errOf(r), QStringLiteral("immutable_username"));
    r = call(kUpdate, R"({"id":"a.b-c_1","enabled":false})", adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("departmentLeader"), QJsonValue(false));
    // The answer alone could merely hide the leadership; the column proves that the department has
    // lost its leader.
    EXPECT_TRUE(scalar(QStringLiteral("SELECT leader_user_id FROM org_department WHERE dept_code='D01'")).isNull());

    // Deletion: not of oneself, once, and then the name stays taken.
    r = call(kDelete, R"({"id":"boot-admin"})", adminToken);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errOf(r), QStringLiteral("self_delete_forbidden"));
    r = call(kDelete, R"({"id":"a.b-c_1"})", adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The whole object is compared, so an additional field in the answer fails the test as well.
    EXPECT_EQ(dataOf(r), (QJsonObject{{"id", "a.b-c_1"}, {"status", 9}, {"deleted", true}}));
    r = call(kDelete, R"({"id":"a.b-c_1"})", adminToken);
    EXPECT_EQ(r.status, 404);
    // The password is a new, acceptable one, which leaves the taken name as the reason for the
    // refusal.
    r = call(kCreate, R"({"id":"a.b-c_1","passwd":"Good-pass1"})", adminToken);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errOf(r), QStringLiteral("user_exists"));
    // The deleted account can still be found with this filter. The total of 1 also shows that the
    // refused deletion of boot-admin removed nothing.
    r = call(kSearch, R"({"statusFilter":"deleted"})", adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("total").toInt(), 1);
}

TEST_F(UserAdministration, OrdinaryUsersAreStoppedAtTheGate)
{
    ASSERT_EQ(call(kCreate, R"({"id":"worker","passwd":"Good-pass1"})", adminToken).status, 200);
    const QString token = login("worker", "Good-pass1");
    ASSERT_FALSE(token.isEmpty());
    // One body serves all four routes. It names an existing account and a new email, so an update
    // let through would leave a visible trace.
    for (const char* route : {kCreate, kUpdate, kDelete, kSearch}) {
        const Reply r = call(route, R"({"id":"boot-admin","email":"x@y"})", token);
        EXPECT_EQ(r.status, 403) << route << " " << r.raw;
    }
    // The 403 answers do not prove that nothing was written; the email still being null does.
    EXPECT_TRUE(scalar(QStringLiteral("SELECT email FROM app_user WHERE username='boot-admin'")).isNull());
}

}  // namespace

}  // namespace user_admin_test
