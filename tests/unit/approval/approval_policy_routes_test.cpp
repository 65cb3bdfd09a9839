// Policy administration over HTTP, in-process behind the real registration, gate and sessions: reading a
// scenario's policy with and without a stored row, the update's refusals in their order and what it stores, and
// the requirement preview.
#include "approval_fixture.h"

#include "gateway/vyrn_drogon_registrar.h"
#include "routes/vyrn_drogon_approval_directory_routes.h"
#include "routes/vyrn_drogon_server_routes.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QSqlQuery>

namespace {

using zulvas_test::ApprovalDbTest;
using zulvas_test::jsonArray;
using zulvas_test::jsonObject;

// All three endpoints are called with POST, the read and the preview included, because call()
// writes that verb into every request it builds.
constexpr char kRead[] = "/api/v2/approvals/approval-policies/read";
constexpr char kUpdate[] = "/api/v2/approvals/approval-policies/update";
constexpr char kPreview[] = "/api/v2/approvals/approval-policies/preview";

// Puts a real HTTP server in front of the database fixture. SetUp seeds people and sessions and
// registers the routes on app; the tests then send requests through call() and look at the table
// directly through stored() and rows(). A wrong answer and a wrong write are therefore caught
// separately. SetUp and TearDown run once per test and once per parameter value.
class ApprovalPolicyRoutesTest : public ApprovalDbTest {
protected:
    // The order matters. The base fixture comes first because the seeding helpers write to its
    // database, the people come before the sessions that need their ids, and the routes are
    // registered before the server starts to accept requests.
    void SetUp() override
    {
        ApprovalDbTest::SetUp();
        httptest::ensureQtApp();
        // The fifth argument gives boss the admin role, which the update route demands; amy has
        // none and serves as the ordinary member. Alice, carol and lead are created with the flag
        // set to true, plain without it. The refusal cases rely on that difference: alice and
        // carol pass as approvers while plain is turned down for lacking the auditor role.
        boss = person(QStringLiteral("boss"), QStringLiteral("Boss"), false, 0, QStringLiteral("admin"));
        member = person(QStringLiteral("amy"));
        alice = person(QStringLiteral("alice"), QStringLiteral("Alice"), true);
        carol = person(QStringLiteral("carol"), QString(), true);
        plain = person(QStringLiteral("plain"));
        lead = person(QStringLiteral("lead"), QStringLiteral("Lead"), true);
        // The department and the title held by its leader back several cases: "dept_OPS" as a
        // countersign department in the previews, and "Director" as an approval level title that
        // somebody holds. Changing either one breaks those tests.
        department(QStringLiteral("OPS"), QStringLiteral("Operations"), QString(), lead);
        profile(lead, QStringLiteral("OPS"), QStringLiteral("Director"));
        // Both sessions belong to the same tenant and corp C1. A body that names C2 or C9 is
        // therefore foreign to the caller, whichever token is used.
        adminToken = seed.tenantSession(boss, tenant, QStringLiteral("C1"));
        memberToken = seed.tenantSession(member, tenant, QStringLiteral("C1"));
        assertSeeded();
        // The route registry and the app pointer are process-wide and outlive a single test, so
        // the registry is emptied before this test's app is set. The app must be set before the
        // registration call that follows, which is given only the config.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
        registerVyrnDrogonApprovalDirectoryRoutes(config);
        ASSERT_TRUE(server.start());
    }
    // Undoes SetUp in reverse. The server stops first so that no request is still being served
    // when the app pointer is cleared and the database fixture is torn down.
    void TearDown() override
    {
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        ApprovalDbTest::TearDown();
    }
    // The parts of an answer that the tests compare. A status of 0 means that no HTTP response
    // came back, so any check for a real status fails on it.
    struct Reply {
        int status = 0;
        QJsonObject data;
        QString err;
    };
    // Sends one request as raw HTTP text and unpacks the JSON envelope: "data" goes to data and
    // "err" to err. Members that are missing or of another type become an empty object or an empty
    // string.
    Reply call(const char* path, const QString& token, const QJsonObject& body)
    {
        // The text is converted to UTF-8 bytes before its size is taken, since Content-Length
        // counts bytes and not characters. With non-ASCII text the two differ, and the server
        // would cut the body short or wait for more.
        const std::string text = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        std::string request = std::string("POST ") + path + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                              token.toStdString() + "\r\nContent-Length: " + std::to_string(text.size()) +
                              "\r\n\r\n" + text;
        const auto r = httptest::roundTrip(server.port(), request);
        Reply out;
        // Without a response, out keeps its defaults and is returned as it is. The caller's status
        // check then reports the failure instead of this helper reading a missing result.
        if (r) {
            out.status = r->status;
            const QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
            out.data = envelope.value("data").toObject();
            out.err = envelope.value("err").toString();
        }
        return out;
    }
    // Takes the body as JSON text, which lets the parameter tables stay constant data. Ids exist
    // only once SetUp has run, so the marker ALICE_ID is swapped for alice's id in decimal; inside
    // quotes, as in "actorRef":"ALICE_ID", it arrives as a string. No other person has such a
    // marker.
    Reply call(const char* path, const QString& token, const char* body)
    {
        QString text = QString::fromUtf8(body);
        text.replace(QStringLiteral("ALICE_ID"), QString::number(alice));
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        // Catches a typing error in a test body. Without it, broken JSON would turn into an empty
        // object and be sent as "{}", which is a valid request with defaults and could pass for
        // the wrong reason.
        EXPECT_TRUE(doc.isObject()) << body;
        return call(path, token, doc.object());
    }
    // Reads one value straight from the table, past the service. The column text is pasted into
    // the statement, so it may be a whole SQL expression such as several columns joined with '|';
    // the key is bound. The default key is the one that an update with an empty body writes to.
    // Rows are picked by scenario key alone, so a test that seeds the same key under two scopes or
    // tenants can't rely on which one it gets.
    QString stored(const char* column, const char* key = "group.create")
    {
        return seed.exec(QStringLiteral("SELECT %1 FROM approval_workflow_policy WHERE scenario_key=?")
                             .arg(QLatin1String(column)),
                         {QString::fromUtf8(key)})
            .toString();
    }
    // Counts the whole table, over all tenants and scopes. Rows a test has seeded itself with
    // policyRow() are included and must be allowed for in the expected number.
    qint64 rows() { return seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_workflow_policy")); }

    zhttp::HttpApp app;
    // Declared after app because it is built from it. Members are destroyed in reverse order, so
    // the server goes before the app it serves.
    httptest::RunningServer server{app};
    QString adminToken, memberToken;
    qint64 boss = 0, member = 0, alice = 0, carol = 0, plain = 0, lead = 0;
};

// ---- Read -----------------------------------------------------------------------------------------------------

struct BuiltInCase {
    // The request body, then the approval type, scenario key and number of built-in levels
    // expected in the answer.
    const char* body;
    const char* type;
    const char* key;
    int levels;
};

// Combines the fixture with the case table, so each case runs behind its own SetUp with no policy
// row seeded.
class ApprovalPolicyReadBuiltIn : public ApprovalPolicyRoutesTest,
                                  public ::testing::WithParamInterface<BuiltInCase> {};

TEST_P(ApprovalPolicyReadBuiltIn, AnswersTheScenariosBuiltInLevels)
{
    // An ordinary member is enough to read a policy. The token also decides the expected empty
    // "actions" list below, as an administrator would get "mod" there.
    const BuiltInCase& c = GetParam();
    const Reply r = call(kRead, memberToken, c.body);
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // Built-in levels are identical entries, so the expected list is one entry repeated: for
    // file.extract, with levels = 3, it holds three initiator candidates with an empty reference.
    QJsonArray levels;
    for (int i = 0; i < c.levels; ++i)
        levels.append(jsonObject(R"({"actorType":"initiator_candidate","actorRef":""})"));
    // The whole object is compared, so an added or dropped member fails the test as well as a
    // changed value. With no stored row, the scenario key stands in for id and policyId, and
    // updatedBy and updatedAt are "" and 0.
    EXPECT_EQ(r.data, (QJsonObject{{"id", c.key},
                                   {"policyId", c.key},
                                   {"corpId", "C1"},
                                   {"approvalType", c.type},
                                   {"approvalScenario", c.key},
                                   {"scenarioKey", c.key},
                                   {"scopeType", "enterprise"},
                                   {"enabled", true},
                                   {"mandatory", false},
                                   {"levels", levels},
                                   {"options", QJsonObject()},
                                   {"updatedBy", ""},
                                   {"updatedAt", 0},
                                   {"actions", QJsonArray()}}));
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ApprovalPolicyReadBuiltIn,
    ::testing::Values(BuiltInCase{R"({"scenarioKey":"send.cross_node"})", "group.create", "send.cross_node", 2},
                      BuiltInCase{R"({"approvalType":"file.extract"})", "file.extract", "file.extract", 3},
                      BuiltInCase{"{}", "group.create", "group.create", 1},
                      BuiltInCase{R"({"approval_type":"task.send","approvalScenario":"send.object_storage"})",
                                  "task.send", "send.object_storage", 2}));

TEST_F(ApprovalPolicyRoutesTest, ReadShowsTheTenantsOwnRowOnly)
{
    // An administrator may change it.
    Reply r = call(kRead, adminToken, "{}");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // For an administrator the list holds "mod". The member in the built-in cases gets an empty
    // list for the same request.
    EXPECT_EQ(r.data.value("actions").toArray(), QJsonArray{"mod"});

    // A disabled row is still shown as stored; no inherited or default row stands in for a missing one.
    seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                             "scenario_key, enabled, mandatory, levels_json, options_json, updated_by, updated_at) "
                             "VALUES('C1',?,'P-7','enterprise','group.create',0,1,'[{\"actorType\":\"role\"}]',"
                             "'{\"x\":1}',NULL,1700000000)"),
              {tenant});
    // Two decoys with one empty level each. Had the read fallen back to the system row,
    // file.extract would show 1 level below; it shows its 3 built-in ones, and its policyId is the
    // plain key.
    policyRow(QStringLiteral("enterprise"), QStringLiteral("default"), QStringLiteral("[{}]"));
    policyRow(QStringLiteral("system"), QStringLiteral("file.extract"), QStringLiteral("[{}]"), 1, 1);
    assertSeeded();
    r = call(kRead, memberToken, "{}");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value("id").toString(), QStringLiteral("P-7"));
    EXPECT_EQ(r.data.value("policyId").toString(), QStringLiteral("P-7"));
    // The fallback true is deliberate: if the member were missing, toBool(true) would yield true
    // and the check would fail. With a plain toBool() a missing member would look like a stored
    // false. The same form is used for the other false checks in these tests.
    EXPECT_FALSE(r.data.value("enabled").toBool(true));
    EXPECT_TRUE(r.data.value("mandatory").toBool());
    EXPECT_EQ(r.data.value("levels").toArray(), jsonArray(R"([{"actorType":"role"}])"));
    EXPECT_EQ(r.data.value("options").toObject(), jsonObject(R"({"x":1})"));
    // The row was inserted with updated_by NULL, which is shown as "0". An answer without any row
    // shows an empty string instead, so the two can be told apart.
    EXPECT_EQ(r.data.value("updatedBy").toString(), QStringLiteral("0"));
    EXPECT_EQ(r.data.value("updatedAt").toDouble(), 1700000000.0);
    r = call(kRead, memberToken, R"({"approvalType":"file.extract"})");
    EXPECT_EQ(r.data.value("policyId").toString(), QStringLiteral("file.extract"));
    EXPECT_EQ(r.data.value("levels").toArray().size(), 3);

    // A foreign corp is refused by the scope.
    r = call(kRead, memberToken, R"({"corpId":"C2"})");
    // The member's session is for C1 and the body names C2.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err, QStringLiteral("forbidden"));
}

TEST_F(ApprovalPolicyRoutesTest, AccountUserIsRetiredWhateverIsStored)
{
    // The stored row is switched on and has a usable level. The answer must still report the
    // scenario as off and not mandatory, while policyId "P-A" proves that the row was found and
    // overridden, not missed.
    policyRow(QStringLiteral("enterprise"), QStringLiteral("account.user"),
              QStringLiteral(R"([{"actorType":"role","actorRef":"admin"}])"), 1, 1, QStringLiteral("P-A"));
    assertSeeded();
    // The retired scenario can be named by type or by key, and both spellings must lead to the
    // same answer.
    for (const char* body : {R"({"approvalType":"account.user"})", R"({"scenarioKey":"account.user"})"}) {
        SCOPED_TRACE(body);
        const Reply r = call(kRead, adminToken, body);
        ASSERT_EQ(r.status, 200) << r.err.toStdString();
        EXPECT_TRUE(r.data.value("retired").toBool());
        EXPECT_EQ(r.data.value("retirementReason").toString(), QStringLiteral("account_user_approval_retired"));
        EXPECT_FALSE(r.data.value("enabled").toBool(true));
        EXPECT_FALSE(r.data.value("mandatory").toBool(true));
        EXPECT_EQ(r.data.value("actions").toArray(), QJsonArray());
        EXPECT_EQ(r.data.value("policyId").toString(), QStringLiteral("P-A"));
    }
    // For other scenarios the member is absent, not false, so a client may test for its presence.
    EXPECT_FALSE(call(kRead, adminToken, "{}").data.contains("retired"));
}

// ---- Update ---------------------------------------------------------------------------------------------------

struct UpdateRefusal {
    // The name becomes part of the test name through refusalName, admin picks the token, and err
    // is compared in full, including any text after a colon.
    const char* name;
    bool admin;
    const char* body;
    int status;
    const char* err;
};

class ApprovalPolicyUpdateRefusals : public ApprovalPolicyRoutesTest,
                                     public ::testing::WithParamInterface<UpdateRefusal> {};

// The extra person makes alice's decimal id ambiguous: it matches alice by id and the newcomer by
// name. No policy row is seeded, so a count of 0 proves that the refused update left nothing
// behind. In the case SameUserNamedTwice the repeat is not adjacent, is written in snake_case and
// has blanks around the name, so it is caught only if levels are normalised before they are
// compared.
TEST_P(ApprovalPolicyUpdateRefusals, WriteNothing)
{
    const UpdateRefusal& c = GetParam();
    // The user who is named as another user's id: a reference that matches two people.
    person(QString::number(alice), QString(), true);
    assertSeeded();
    const Reply r = call(kUpdate, c.admin ? adminToken : memberToken, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, QString::fromUtf8(c.err));
    EXPECT_TRUE(r.data.isEmpty());
    EXPECT_EQ(rows(), 0);
}

// Google Test accepts only letters and digits in these names and needs them unique within the
// suite, so the names in the table follow that rule.
std::string refusalName(const ::testing::TestParamInfo<UpdateRefusal>& info)
{
    return info.param.name;
}

// Several bodies hold more than one fault, and the expected error fixes which check comes first.
// ForeignCorp also has levels "x" and gets the scope error. NotAnAdministrator asks for
// account.user and gets permission_denied, not 410. AccountUserType sends four levels and gets
// 410. Four levels with a bogus first one give too_many_approval_levels. The order is therefore
// corp, permission, retirement, number of levels, then the levels themselves. Reordering the
// checks in the service breaks these cases.
INSTANTIATE_TEST_SUITE_P(
    Order, ApprovalPolicyUpdateRefusals,
    ::testing::Values(
        UpdateRefusal{"ForeignCorp", true, R"({"corpId":"C2","levels":"x"})", 403, "forbidden"},
        UpdateRefusal{"NotAnAdministrator", false, R"({"approvalType":"account.user"})", 403, "permission_denied"},
        UpdateRefusal{"AccountUserType", true, R"({"approvalType":"account.user","levels":[1,2,3,4]})", 410,
                      "account_user_approval_retired"},
        UpdateRefusal{"AccountUserKey", true, R"({"scenarioKey":"account.user"})", 410,
                      "account_user_approval_retired"},
        UpdateRefusal{"FourLevelsBeforeAnyIsLookedAt", true,
                      R"({"levels":[{"actorType":"bogus"},{},{},{}]})", 400, "too_many_approval_levels"},
        UpdateRefusal{"UnknownActorType", true, R"({"levels":[{"actorType":"bogus","actorRef":"x"}]})", 400,
                      "bad_approval_policy_level"},
        UpdateRefusal{"NumericActorType", true, R"({"levels":[{"actorType":7,"actorRef":"x"}]})", 400,
                      "bad_approval_policy_level"},
        UpdateRefusal{"LevelNotAnObject", true, R"({"levels":["user"]})", 400, "bad_approval_policy_level"},
        UpdateRefusal{"RoleWithoutReference", true, R"({"levels":[{"actorType":"role"}]})", 400,
                      "bad_approval_policy_level"},
        UpdateRefusal{"SpecifiedLeaderWithoutReference", true,
                      R"({"levels":[{"actorType":"specified_department_leader","actorRef":" "}]})", 400,
                      "bad_approval_policy_level"},
        UpdateRefusal{"UserWithoutAuditorRole", true, R"({"levels":[{"actorType":"user","actorRef":"plain"}]})", 400,
                      "approval_invalid_approver:approver \"plain\" is not an active user holding the active auditor role; name such a user or give this user the auditor role"},
        UpdateRefusal{"AmbiguousUser", true, R"({"levels":[{"actorType":"user","actorRef":"ALICE_ID"}]})", 400,
                      "approval_ambiguous_approver"},
        UpdateRefusal{"SameUserNamedTwice", true,
                      R"({"levels":[{"actorType":"user","actorRef":"carol"},{"actorType":"role","actorRef":"r"},
                                    {"actor_type":"user","actor_ref":" carol "}]})",
                      400, "approval_duplicate_approver"},
        UpdateRefusal{"TitleNobodyHolds", true, R"({"levels":[{"actorType":"approval_level_title","actorRef":"CEO"}]})",
                      409, "approval_level_title_missing"},
        UpdateRefusal{"TitleBlank", true, R"({"levels":[{"actorType":"approval_level_title","actorRef":"  "}]})", 400,
                      "bad_approval_policy_level"}),
    refusalName);

TEST_F(ApprovalPolicyRoutesTest, DuplicateByIdAndByNameIsRefused)
{
    // The two references differ as text, "carol" and her id, so the duplicate shows only after
    // both are resolved to a user. The body is built as an object because the text form of call()
    // can fill in alice's id but not carol's.
    const Reply r = call(kUpdate, adminToken,
                         QJsonObject{{"levels", QJsonArray{QJsonObject{{"actorType", "user"}, {"actorRef", "carol"}},
                                                           QJsonObject{{"actorType", "user"},
                                                                       {"actorRef", QString::number(carol)}}}}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.err, QStringLiteral("approval_duplicate_approver"));
    EXPECT_EQ(rows(), 0);
}

// Covers what an update does to its input before storing it, that the answer reflects the stored
// row, and that a second update of the same key starts from defaults instead of merging with the
// first.
TEST_F(ApprovalPolicyRoutesTest, UpdateStoresNormalisedLevelsAndAnswersTheStoredRow)
{
    // The three levels take different paths: a user given by id with an extra member, a title in
    // snake_case with blanks around it, and a department leader, which is accepted without a
    // reference.
    const Reply r = call(kUpdate, adminToken, R"({"scenarioKey":"send.cross_node","mandatory":true,
        "options":{"reminder":{"hours":4},"free":"text"},
        "levels":[{"actorType":"user","actorRef":"ALICE_ID","note":"kept"},
                  {"actor_type":"approval_level_title","actor_ref":"  Director "},
                  {"actorType":"department_leader"}]})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(rows(), 1);
    // One joined string checks six columns at once. The policy id is the scenario key, and enabled
    // is 1 although the body doesn't mention it. Mandatory is stored as 0 although the body asks
    // for true.
    EXPECT_EQ(stored("policy_id || '|' || scope_type || '|' || tenant_id || '|' || enabled || '|' || mandatory || '|' "
                     "|| updated_by",
                     "send.cross_node"),
              QStringLiteral("send.cross_node|enterprise|%1|1|0|%2").arg(tenant).arg(boss));
    // A lower bound is enough here: it rules out a zero or unset time without tying the test to
    // the clock.
    EXPECT_GT(stored("updated_at", "send.cross_node").toLongLong(), 1600000000);
    const QJsonArray levels = jsonArray(stored("levels_json", "send.cross_node").toUtf8().constData());
    // The reference came in as alice's id and is stored as her username, with id, name and display
    // text added beside it. The unknown member "note" survives.
    EXPECT_EQ(levels.at(0).toObject(), (QJsonObject{{"actorType", "user"},
                                                    {"actorRef", "alice"},
                                                    {"actorUserId", QString::number(alice)},
                                                    {"actorUsername", "alice"},
                                                    {"actorName", "Alice"},
                                                    {"actorDisplayText", "Alice (alice)"},
                                                    {"note", "kept"}}));
    // The snake_case members stay exactly as sent, blanks included, and the trimmed value is added
    // under actorRef. Code that reads stored levels can therefore meet both spellings in one
    // entry, with different text.
    EXPECT_EQ(levels.at(1).toObject(), (QJsonObject{{"actor_type", "approval_level_title"},
                                                    {"actor_ref", "  Director "},
                                                    {"actorRef", "Director"},
                                                    {"actorDisplayText", "审批层级：Director"}}));
    // A level that needs no reference is stored unchanged; no empty actorRef is added.
    EXPECT_EQ(levels.at(2).toObject(), jsonObject(R"({"actorType":"department_leader"})"));
    // Parsed before comparing, so the order of the members in the stored text doesn't matter.
    EXPECT_EQ(jsonObject(stored("options_json", "send.cross_node").toUtf8().constData()),
              jsonObject(R"({"reminder":{"hours":4},"free":"text"})"));

    EXPECT_EQ(r.data.value("policyId").toString(), QStringLiteral("send.cross_node"));
    EXPECT_EQ(r.data.value("approvalType").toString(), QStringLiteral("group.create"));
    // The answer carries the enriched levels from the table, not the ones from the request.
    EXPECT_EQ(r.data.value("levels").toArray(), levels);
    EXPECT_EQ(r.data.value("updatedBy").toString(), QString::number(boss));
    EXPECT_FALSE(r.data.value("mandatory").toBool(true));
    EXPECT_EQ(r.data.value("actions").toArray(), QJsonArray{"mod"});

    // The next update of the same key replaces the row whole; switched off, the tenant's default row governs.
    policyRow(QStringLiteral("enterprise"), QStringLiteral("default"), QStringLiteral(R"([{"actorType":"admin"}])"));
    const Reply again = call(kUpdate, adminToken, R"({"scenarioKey":"send.cross_node","options":[1],"enabled":false})");
    ASSERT_EQ(again.status, 200) << again.err.toStdString();
    EXPECT_EQ(rows(), 2) << "the default row and the one replaced";
    // The second body has no levels, so the two built-in ones for send.cross_node are stored and
    // the earlier three are gone. This compares raw text, which works because QJsonObject writes
    // its keys in alphabetical order: actorRef before actorType.
    EXPECT_EQ(stored("levels_json", "send.cross_node"),
              QStringLiteral(R"([{"actorRef":"","actorType":"initiator_candidate"},)"
                             R"({"actorRef":"","actorType":"initiator_candidate"}])"));
    // The options were sent as the array [1]. A value that is not an object is stored as an empty
    // object and not refused, and the earlier options are dropped.
    EXPECT_EQ(stored("options_json", "send.cross_node"), QStringLiteral("{}"));
    EXPECT_EQ(stored("enabled", "send.cross_node"), QStringLiteral("0"));
    EXPECT_FALSE(again.data.value("enabled").toBool(true));
}

struct EnabledCase {
    const char* member;  // JSON text of the "enabled" member, or "" for none
    // The expected value of the enabled column, 0 or 1.
    int stored;
};

class ApprovalPolicyEnabled : public ApprovalPolicyRoutesTest, public ::testing::WithParamInterface<EnabledCase> {};

TEST_P(ApprovalPolicyEnabled, ReadsBooleansAndDecimals)
{
    const EnabledCase& c = GetParam();
    // An empty text leaves the member out altogether, giving "{}". Otherwise the text is pasted in
    // unquoted, so the table decides the JSON type: 0 is a number and "0" with its own quotes a
    // string.
    const QString body = std::string(c.member).empty()
                             ? QStringLiteral("{}")
                             : QStringLiteral(R"({"enabled":%1})").arg(QString::fromUtf8(c.member));
    // A switched-off row needs something else to govern the scenario.
    policyRow(QStringLiteral("system"), QStringLiteral("default"), QStringLiteral(R"([{"actorType":"admin"}])"));
    // The body names no scenario, so the row is written under group.create, the default key of
    // stored().
    const Reply r = call(kUpdate, adminToken, body.toUtf8().constData());
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(stored("enabled").toInt(), c.stored);
}

// Only false, 0 and the string "0" switch the policy off. A missing member, other strings such as
// "no", and the number 2 all leave it on, so an unclear value ends on the side of approval staying
// required.
INSTANTIATE_TEST_SUITE_P(Values, ApprovalPolicyEnabled,
                         ::testing::Values(EnabledCase{"false", 0}, EnabledCase{"0", 0}, EnabledCase{R"("0")", 0},
                                           EnabledCase{"true", 1}, EnabledCase{"", 1}, EnabledCase{R"("no")", 1},
                                           EnabledCase{R"("abc")", 1}, EnabledCase{"2", 1}));

// Approval cannot be switched off: a switch-off takes effect only where another row then governs the scenario;
// where the built-in levels would, it is refused and nothing is written.
enum class Fallback { None, TenantDefault, SystemDefault, TenantCrossNode, DisabledDefaults, LegacyOfTheType };

// One attempt to switch a policy off: the request, the other row that exists at that moment, and
// whether this is accepted (200) or refused (409).
struct SwitchOffCase {
    const char* name;
    const char* body;
    Fallback fallback;
    int status;
};

class ApprovalPolicySwitchOff : public ApprovalPolicyRoutesTest,
                                public ::testing::WithParamInterface<SwitchOffCase> {
protected:
    // Seeds the row that could take over once the scenario's own is off. The rows are written
    // directly to the database, since the update route writes the tenant's own rows and would not
    // produce the system or the legacy ones.
    void seedFallback(Fallback f)
    {
        const QString admin = QStringLiteral(R"([{"actorType":"admin"}])");
        switch (f) {
        case Fallback::None:
            break;
        case Fallback::TenantDefault:
            policyRow(QStringLiteral("enterprise"), QStringLiteral("default"), admin);
            break;
        case Fallback::SystemDefault:
            policyRow(QStringLiteral("system"), QStringLiteral("default"), admin);
            break;
        // Used with send.object_storage: a row for send.cross_node governs that scenario too,
        // without any default row.
        case Fallback::TenantCrossNode:
            policyRow(QStringLiteral("enterprise"), QStringLiteral("send.cross_node"), admin);
            break;
        // Both defaults exist but are switched off, so neither can take over and the built-in
        // levels would apply.
        case Fallback::DisabledDefaults:
            policyRow(QStringLiteral("enterprise"), QStringLiteral("default"), admin, 0);
            policyRow(QStringLiteral("system"), QStringLiteral("default"), admin, 0);
            break;
        // A row of the older kind, found by the approval type. The scenario has no default row in
        // this case, so the legacy row alone makes the switch-off acceptable.
        case Fallback::LegacyOfTheType:
            legacyPolicyRow(QStringLiteral("demo.request"), admin, QStringLiteral("L-1"));
            break;
        }
    }
};

TEST_P(ApprovalPolicySwitchOff, TakesEffectOnlyWhereAnotherPolicyGoverns)
{
    const SwitchOffCase& c = GetParam();
    const QJsonObject body = jsonObject(c.body);
    // Mirrors how the route finds the key: scenarioKey if given, otherwise the approval type. The
    // legacy case has no scenarioKey, so its key is "demo.request".
    const QString key = body.value("scenarioKey").toString(body.value("approvalType").toString());
    // The tenant's own row, enabled, as an earlier update stored it.
    QJsonObject on = body;
    // insert() replaces the member, so the first request is the case's own body with only
    // "enabled" turned to true. Both requests then address the same row.
    on.insert("enabled", true);
    ASSERT_EQ(call(kUpdate, adminToken, QJsonDocument(on).toJson(QJsonDocument::Compact).constData()).status, 200);
    seedFallback(c.fallback);
    // Taken after the fallback is seeded. The switch-off must change the existing row in place or
    // do nothing, so the count stays the same for either outcome.
    const qint64 before = rows();

    const Reply r = call(kUpdate, adminToken, c.body);
    EXPECT_EQ(r.status, c.status) << r.err.toStdString();
    EXPECT_EQ(rows(), before);
    // A refusal must leave the row enabled as the first update stored it; an accepted switch-off
    // must show in the table and in the answer alike.
    if (c.status == 409) {
        EXPECT_EQ(r.err,
                  QStringLiteral("approval_policy_default_applies:approval stays required for %1 through its built-in "
                                 "levels when this policy is off; change its levels instead")
                      .arg(key));
        EXPECT_EQ(stored("enabled", key.toUtf8().constData()), QStringLiteral("1")) << "nothing written";
    } else {
        EXPECT_EQ(stored("enabled", key.toUtf8().constData()), QStringLiteral("0"));
        EXPECT_FALSE(r.data.value("enabled").toBool(true));
    }
}

// The default key has nothing behind it but the built-in levels, and it can't serve as its own
// fallback, so with no other row it is refused like any scenario.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, ApprovalPolicySwitchOff,
    ::testing::Values(
        SwitchOffCase{"NothingElse", R"({"scenarioKey":"send.cross_node","enabled":false})", Fallback::None, 409},
        SwitchOffCase{"NothingElseForTheDefaultKey", R"({"scenarioKey":"default","enabled":0})", Fallback::None, 409},
        SwitchOffCase{"TenantDefault", R"({"scenarioKey":"send.cross_node","enabled":false})",
                      Fallback::TenantDefault, 200},
        SwitchOffCase{"SystemDefault", R"({"scenarioKey":"file.extract","enabled":false})", Fallback::SystemDefault, 200},
        SwitchOffCase{"CrossNodeForObjectStorage", R"({"scenarioKey":"send.object_storage","enabled":false})",
                      Fallback::TenantCrossNode, 200},
        SwitchOffCase{"DisabledRowsGovernNothing", R"({"scenarioKey":"send.cross_node","enabled":false})",
                      Fallback::DisabledDefaults, 409},
        SwitchOffCase{"LegacyRowOfTheType", R"({"approvalType":"demo.request","enabled":false})",
                      Fallback::LegacyOfTheType, 200}),
    [](const ::testing::TestParamInfo<SwitchOffCase>& info) { return std::string(info.param.name); });

TEST_F(ApprovalPolicyRoutesTest, TheDefaultKeyWritesTheTenantsFallback)
{
    // The request succeeds for the key "default", which is a fallback and not a scenario of its
    // own.
    ASSERT_EQ(call(kUpdate, adminToken, R"({"scenarioKey":"default","levels":[{"actorType":"role","actorRef":"r"}]})")
                  .status,
              200);
    // Resolution of a scenario without its own row now uses it.
    const Reply r = call(kPreview, memberToken, R"({"scenarioKey":"group.create"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The source tells the tenant's default row apart from the built-in levels, for which the
    // preview answers "built_in" and an empty policyId.
    EXPECT_EQ(r.data.value("policySource").toString(), QStringLiteral("enterprise_default"));
    EXPECT_EQ(r.data.value("policyId").toString(), QStringLiteral("default"));
}

// The trigger makes the database itself reject the insert, after all checks on the request have
// passed. That reaches the error path of the write, which no request body could trigger.
TEST_F(ApprovalPolicyRoutesTest, AFailedUpsertIsAServerError)
{
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("CREATE TRIGGER refuse_policy BEFORE INSERT ON approval_workflow_policy BEGIN "
                                      "SELECT RAISE(ABORT, 'policy refused'); END")));
    const Reply r = call(kUpdate, adminToken, "{}");
    EXPECT_EQ(r.status, 500);
    // Only the start is compared, because the database driver may add its own text after the
    // trigger's message.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("approval_policy_update_failed:policy refused"))) << r.err.toStdString();
    EXPECT_EQ(rows(), 0);
}

TEST_F(ApprovalPolicyRoutesTest, LookupsThatCannotRunAreServerErrors)
{
    // Called directly: the session check of the routes reads the tables renamed here.
    AuthUser admin = caller(boss, QStringLiteral("admin"));
    // Shares the test database, so a table renamed below is missing for the service as well.
    VyrnApprovalService approvals = service();
    // The table to take away, a body that makes the update read it, and the start of the expected
    // error. The user level needs user_role, the title level needs user_org_profile, and an empty
    // body gets as far as the policy table.
    struct Case {
        const char* table;
        const char* body;
        const char* code;
    } cases[] = {
        {"user_role", R"({"levels":[{"actorType":"user","actorRef":"alice"}]})", "approval_approver_lookup_failed:"},
        {"user_org_profile", R"({"levels":[{"actorType":"approval_level_title","actorRef":"Director"}]})",
         "approval_level_title_lookup_failed:"},
        {"approval_workflow_policy", "{}", "approval_policy_update_failed:"},
    };
    QSqlQuery q(db());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        // A table name can't be bound as a parameter, so it is pasted into the statement; the
        // names come from the table above.
        ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE %1 RENAME TO renamed_away").arg(QLatin1String(c.table))));
        QString err;
        int status = 0;
        // An empty object is how the service signals failure; the reason and the HTTP status come
        // back through the two pointers.
        EXPECT_TRUE(approvals.approvalPolicyMod(admin, jsonObject(c.body), &err, &status).isEmpty());
        EXPECT_TRUE(err.startsWith(QLatin1String(c.code))) << err.toStdString();
        EXPECT_EQ(status, 500);
        // With the policy table gone the read must fail too, with its own error code. It must not
        // answer with the built-in levels as if no row existed.
        if (std::string(c.table) == "approval_workflow_policy") {
            EXPECT_TRUE(approvals.approvalPolicy(admin, QJsonObject(), &err, &status).isEmpty());
            EXPECT_TRUE(err.startsWith(QStringLiteral("approval_workflow_policy_row_failed:"))) << err.toStdString();
            EXPECT_EQ(status, 500);
        }
        // Renamed back before the next case, so that each case lacks just its own table and the
        // temporary name is free again. The row count after the loop needs the policy table as
        // well.
        ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE renamed_away RENAME TO %1").arg(QLatin1String(c.table))));
    }
    EXPECT_EQ(rows(), 0);
}

// ---- Preview --------------------------------------------------------------------------------------------------

TEST_F(ApprovalPolicyRoutesTest, PreviewOfABuiltInCrossNodePolicy)
{
    const Reply r = call(kPreview, memberToken, R"({"scenarioKey":"send.cross_node"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // keys() returns the names in sorted order, so the expected list must be alphabetical. A new
    // member in the answer has to be added at its sorted place.
    EXPECT_EQ(r.data.keys(),
              (QStringList{"approvalChainSummary", "approvalRequired", "approvalScenario", "approvalType",
                           "collaboration", "collaborationSupported", "corpId", "levels", "options",
                           "policyFingerprint", "policyId", "policySource", "scenarioKey"}));
    // The preview derives task.send from this scenario key, whereas the policy read answers
    // group.create for the same body.
    EXPECT_EQ(r.data.value("approvalType").toString(), QStringLiteral("task.send"));
    EXPECT_EQ(r.data.value("scenarioKey").toString(), QStringLiteral("send.cross_node"));
    EXPECT_EQ(r.data.value("approvalScenario").toString(), QStringLiteral("send.cross_node"));
    EXPECT_EQ(r.data.value("policySource").toString(), QStringLiteral("built_in"));
    // Empty because no row was used. The policy read differs here: it fills policyId with the
    // scenario key.
    EXPECT_EQ(r.data.value("policyId").toString(), QString());
    EXPECT_TRUE(r.data.value("approvalRequired").toBool());
    EXPECT_TRUE(r.data.value("collaborationSupported").toBool());
    const QJsonArray levels = r.data.value("levels").toArray();
    ASSERT_EQ(levels.size(), 2);
    for (const QJsonValue& level : levels)
        EXPECT_EQ(level.toObject().value("actorType").toString(), QStringLiteral("initiator_candidate"));
    const QJsonObject collaboration = jsonObject(R"({"countersignParticipants":[],"ccRecipients":[]})");
    EXPECT_EQ(r.data.value("collaboration").toObject(), collaboration);
    // The summary repeats the levels and adds counts: 2 levels and no countersign or carbon-copy
    // people, since the body names none.
    EXPECT_EQ(r.data.value("approvalChainSummary").toObject(),
              (QJsonObject{{"policySource", "built_in"},
                           {"levelCount", 2},
                           {"levels", levels},
                           {"countersignParticipantCount", 0},
                           {"ccRecipientCount", 0}}));
    // Rebuilds by hand the object that the fingerprint is taken over. It covers the requirement,
    // the resolved workflow and the collaboration; corpId, the summary and collaborationSupported
    // are not part of it. Adding a member to that object in the service changes the fingerprints
    // and fails this test.
    const QJsonObject requirement{
        {"approvalRequired", true},
        {"requirement", jsonObject(R"({"source":"workflow_required","configured":true,"enabled":true})")},
        {"workflow", QJsonObject{{"approvalScenario", "send.cross_node"},
                                 {"approvalType", "task.send"},
                                 {"policySource", "built_in"},
                                 {"policyId", ""},
                                 {"levels", levels},
                                 {"options", QJsonObject()}}},
        {"collaboration", collaboration}};
    EXPECT_EQ(r.data.value("policyFingerprint").toString(), approvalJsonFingerprint(requirement));
}

TEST_F(ApprovalPolicyRoutesTest, FingerprintFollowsTheInputs)
{
    // One approver, one countersign department and one carbon-copy user. The counts of 1 checked
    // below come from these.
    const char* base = R"({"scenarioKey":"group.create","approverUsernames":["alice"],
                           "collaboration":{"countersignDepartmentIds":["dept_OPS"],"ccUserIds":["carol"]}})";
    const Reply first = call(kPreview, memberToken, base);
    ASSERT_EQ(first.status, 200) << first.err.toStdString();
    EXPECT_EQ(first.data.value("levels").toArray().at(0).toObject().value("actorRef").toString(),
              QStringLiteral("alice"))
        << "the body's approvers fill the payload";
    EXPECT_EQ(first.data.value("approvalChainSummary").toObject().value("countersignParticipantCount").toInt(), 1);
    EXPECT_EQ(first.data.value("approvalChainSummary").toObject().value("ccRecipientCount").toInt(), 1);
    // The same request sent twice must give the same value, so nothing that varies between calls,
    // such as the time, may enter the fingerprint.
    EXPECT_EQ(call(kPreview, memberToken, base).data.value("policyFingerprint"),
              first.data.value("policyFingerprint"));
    const Reply more = call(kPreview, memberToken, R"({"scenarioKey":"group.create","approverUsernames":["alice"],
        "collaboration":{"countersignDepartmentIds":["dept_OPS"],"ccUserIds":["carol","alice"]}})");
    ASSERT_EQ(more.status, 200) << more.err.toStdString();
    // The second body differs only in its carbon-copy list, which grows from carol to carol and
    // alice. That alone must change the fingerprint.
    EXPECT_NE(more.data.value("policyFingerprint"), first.data.value("policyFingerprint"));
    // The payload's own approvers win over the body's.
    const Reply own = call(kPreview, memberToken, R"({"scenarioKey":"group.create","approverUsernames":["alice"],
        "payload":{"approverUsernames":["carol"]}})");
    EXPECT_EQ(own.data.value("levels").toArray().at(0).toObject().value("actorRef").toString(),
              QStringLiteral("carol"));
}

// Checks the refusals of the preview, then two accepted requests that mark their limits: the same
// type without collaboration, and a carbon-copy list without a repeated person.
TEST_F(ApprovalPolicyRoutesTest, PreviewRefusals)
{
    struct Case {
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {R"({"approvalType":"account.user"})", 410, "account_user_approval_retired"},
        {R"({"scenarioKey":"account.user"})", 410, "account_user_approval_retired"},
        // Without a scenario key "task.send" is its own key, outside the nine.
        {R"({"collaboration":{"countersignDepartmentIds":["dept_OPS"]}})", 400, "approval_collaboration_not_supported"},
        {R"({"scenarioKey":"send.local_directory","collaboration":{"ccUserIds":["alice","ALICE_ID"]}})", 400,
         "bad_approval_cc_users"},
        {R"({"scenarioKey":"send.local_directory","collaboration":{"ccUserIds":["plain"]}})", 400,
         "approval_actor_not_auditor"},
        // Only an object replaces the payload's own collaboration member.
        {R"({"scenarioKey":"send.local_directory","payload":{"collaboration":7}})", 400, "bad_approval_collaboration"},
        {R"({"scenarioKey":"send.local_directory","collaboration":7,"payload":{"collaboration":[]}})", 400,
         "bad_approval_collaboration"},
        {R"({"corpId":"C9"})", 403, "forbidden"},
    };
    // In the carbon-copy case with "alice" and ALICE_ID, both entries resolve to one person, so
    // the list is refused as a duplicate although the texts differ. The two cases with a 7 and an
    // empty array show that a collaboration member of the wrong type is an error and isn't
    // ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Reply r = call(kPreview, memberToken, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, QString::fromUtf8(c.err));
    }
    // Without collaboration the same preview resolves the key "task.send" itself.
    const Reply r = call(kPreview, memberToken, "{}");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // An empty body means task.send here, while the policy read takes group.create as its default.
    EXPECT_EQ(r.data.value("scenarioKey").toString(), QStringLiteral("task.send"));
    EXPECT_FALSE(r.data.value("collaborationSupported").toBool(true));
    // Two different carbon-copy users pass.
    const Reply two = call(kPreview, memberToken,
                           R"({"scenarioKey":"send.local_directory","collaboration":{"ccUserIds":["alice","carol"]}})");
    ASSERT_EQ(two.status, 200) << two.err.toStdString();
    // Both people appear in the result, so the refusal above is about the repeated person and not
    // about having more than one.
    EXPECT_EQ(two.data.value("collaboration").toObject().value("ccRecipients").toArray().size(), 2);
}

}  // namespace
