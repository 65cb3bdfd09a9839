// The access-rule evaluation over a real rule table: which rule decides for a context, in which order rules are
// tried, and the pattern, condition, subject and schedule tests each rule passes through.
#include "policy/vyrn_access_policy.h"

#include "support/org_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QSqlQuery>

#include <string>
#include <vector>

namespace {

// Text that does not parse, or whose top level is not an object, gives an empty object: "[1]"
// reads the same as "{}". A typo in a fixture's JSON therefore shows up as a rule or context
// without members, not as an error.
QJsonObject obj(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Monday 2026-12-14 12:00 in Asia/Shanghai, 04:00 UTC.
constexpr qint64 kMon1200 = 1797220800;

// Blanks around the pattern are dropped but those around the value are kept: " alice " matches
// "alice", while "alice" does not match " alice". The word "any" is a wildcard only in lower case;
// "ANY" is compared as plain text, so it matches "any" but not "x".
TEST(AccessPatterns, Matching)
{
    struct Case {
        const char* pattern;
        const char* value;
        bool match;
    } cases[] = {
        {"", "", true},
        {"*", "", true},
        {"any", "", true},
        {" any ", "x", true},
        {"ANY", "any", true},
        {"ANY", "x", false},
        {"x", "", false},
        {"file.*", "file.upload", true},
        {"file.*", "FILE.DOWNLOAD", true},
        {"file.*", "api.read", false},
        {"file.", "file.upload", false},
        {"10.0.0.*", "10.0.0.7", true},
        {"10.0.0.*", "10.0.0.", true},
        {"10.0.0.*", "10.0.1.7", false},
        {"10.0.0.0/24", "10.0.0.0/24", true},
        {"10.0.0.0/24", "10.0.0.5", false},
        {"Alice", "alice", true},
        {" alice ", "alice", true},
        {"alice", " alice", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"*.*", "a.b", true},
        {"?", "x", false},
        {"a.c", "abc", false},
        {"ÄRGER", "ärger", true},
        {"*ärger", "xÄRGER", true},
    };
    // Both texts go through fromUtf8 because the "ÄRGER" rows hold multi-byte characters; reading
    // them as Latin-1 would break the case-insensitive comparison these rows check.
    for (const Case& c : cases)
        EXPECT_EQ(accessPatternMatches(QString::fromUtf8(c.pattern), QString::fromUtf8(c.value)), c.match)
            << c.pattern << " ~ " << c.value;
}

TEST(AccessPatterns, ContextText)
{
    // Keys are tried in the order given and the first usable text wins. For {"a","b"} the blank
    // "a" is skipped and 12.9 is cut to "12"; -3.7 becomes "-3", so cutting goes towards zero.
    // Booleans, null and arrays count as absent, and " x " comes back trimmed.
    const QJsonObject context = obj(R"({"a":"  ","b":12.9,"c":" x ","d":true,"e":-3.7,"f":null,"g":[1]})");
    EXPECT_EQ(firstContextText(context, {"a", "b"}), QStringLiteral("12"));
    EXPECT_EQ(firstContextText(context, {"d", "f", "g", "c"}), QStringLiteral("x"));
    EXPECT_EQ(firstContextText(context, {"e"}), QStringLiteral("-3"));
    EXPECT_EQ(firstContextText(context, {"d", "f", "g", "missing"}), QString());
}

TEST(AccessPatterns, Conditions)
{
    // A condition object passes only if none of its members fails, as the last two rows show. An
    // empty plain list fails because nothing in it can match, while an empty NotIn list passes
    // because it excludes nothing. A value that is a number, null or a list holding just a number
    // places no restriction. Some members accept other context names: "path" also reads "uri",
    // "username" reads "account", and "sourceIpNotIn" reads "clientIp"; "ip" does not fall back to
    // "sourceIp".
    struct Case {
        const char* conditions;
        const char* context;
        bool pass;
    } cases[] = {
        {R"({})", R"({})", true},
        {R"({"sourceIpNotIn":["10.0.0.*"]})", R"({"sourceIp":"192.168.1.5"})", true},
        {R"({"sourceIpNotIn":["10.0.0.*"]})", R"({"sourceIp":"10.0.0.5"})", false},
        {R"({"sourceIpNotIn":["10.0.0.*"]})", R"({"clientIp":"10.0.0.5"})", false},
        {R"({"SOURCEIPNOTIN":["10.0.0.*"]})", R"({"SOURCEIP":"10.0.0.5"})", false},
        {R"({"sourceIpNotIn":[]})", R"({"sourceIp":"10.0.0.5"})", true},
        {R"({"method":[]})", R"({"method":"GET"})", false},
        {R"({"method":["get","post"]})", R"({"method":"POST"})", true},
        {R"({"method":["get"]})", R"({"method":"POST"})", false},
        {R"({"path":5})", R"({"path":"/x"})", true},
        {R"({"path":[5]})", R"({"path":"/x"})", true},
        {R"({"path":"/api/*"})", R"({"uri":"/api/v2"})", true},
        {R"({"ip":"10.*"})", R"({"sourceIp":"10.0.0.1"})", false},
        {R"({"ip":"10.*"})", R"({"ip":"10.0.0.1"})", true},
        {R"({"username":"bob"})", R"({"account":"BOB"})", true},
        {R"({"username":null})", R"({})", true},
        {R"({"custom":"x"})", R"({"custom":"x"})", true},
        {R"({"custom":"x"})", R"({})", false},
        {R"({"customNotIn":"x"})", R"({})", true},
        {R"({"username":"bob","sourceIpNotIn":["1.1.1.1"]})", R"({"username":"bob","sourceIp":"2.2.2.2"})", true},
        {R"({"username":"bob","sourceIpNotIn":["1.1.1.1"]})", R"({"username":"eve","sourceIp":"2.2.2.2"})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accessConditionsMatch(obj(c.conditions), obj(c.context)), c.pass) << c.conditions << " / " << c.context;
}

// With its defaults a rule applies to anybody, any action, any address and any time, so a case
// names only the fields it tests. Designated initialisers must follow declaration order, so moving
// a field breaks the cases that use it. The pointers are borrowed: the text behind them must live
// until addRule has stored it.
struct Rule {
    // The id also decides the order. Ids starting with USER-IP-, in any letter case, are tried
    // before ordinary rules, so "USER-IP-ID-7" at priority 100 decides ahead of "A" at priority 1.
    const char* policyId;
    // Compared exactly: "USER" matches nobody, although the names held in subjectKey ignore case.
    const char* subjectType = "all";
    // nullptr is stored as SQL NULL and "" as empty text. For a user rule both match anybody, but
    // a role rule with an empty key matches nobody.
    const char* subjectKey = nullptr;
    const char* action = "*";
    // nullptr is stored as NULL and leaves the address unchecked. Any pattern other than the
    // wildcards needs an address in the context: "10.0.0.*" does not match a context without one,
    // while "any" does.
    const char* source = nullptr;
    // Read only when the schedule restricts something. "Mars/Base" with a list of days never
    // matches, but the same zone with "{}" is ignored and the rule applies.
    const char* zone = "UTC";
    // Days are numbers with Monday as 1; days written as text match none. The day tested is the
    // local day of the moment itself, not the day an overnight window opened. With day 1 and 22:00
    // to 06:00 in Shanghai, 1797262200 (Monday 23:30) and 1797195600 (Monday 05:00) match, but
    // 1797282000 (Tuesday 05:00) does not, though its window began on Monday evening.
    const char* schedule = "{}";
    const char* effect = "allow";
    // Text that does not parse counts as no conditions, so such a rule still applies.
    const char* conditions = "{}";
    // Lower numbers are tried first. Rules left at the same value are ordered by policy id, so "A"
    // decides before "B" even when "B" was inserted first.
    int priority = 1000;
    int enabled = 1;
};

// One case holds the complete rule table for one decision. The vector gives insertion order, which
// is not the order in which rules are tried.
struct EvalCase {
    const char* name;
    std::vector<Rule> rules;
    const char* context;
    const char* matched;  // policy id of the deciding rule, nullptr when none decides
};

// Gives its tests two tenants and one user in the first of them. The second tenant exists so that
// tests can show its rules and roles have no effect on decisions for the first.
class AccessEvaluation : public zulvas_test::OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        other = seed.tenant(QStringLiteral("C2"));
        alice = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("alice"));
        // Seeding errors are collected and checked once here. A fatal failure in SetUp keeps the
        // test body from running against half a fixture.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // A tenantId of 0 selects the fixture's own tenant. The corp id follows the same choice: the
    // default stores "C1" with tenant, and passing other stores "C2" with other, so the two
    // columns agree.
    void addRule(const Rule& r, qint64 tenantId = 0)
    {
        // The fourteen values are bound by position and must keep the order of the column list.
        // Note that enabled comes before priority here, the reverse of their order in Rule;
        // swapping them would store 1000 as the enabled flag. The name is always "n-" plus the
        // policy id, which DecisionShapes relies on.
        seed.exec(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, "
                                 "subject_key, action_key, source_ip, timezone, schedule_json, effect, conditions_json, "
                                 "enabled, priority, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,1)"),
                  {tenantId == other ? QStringLiteral("C2") : QStringLiteral("C1"), tenantId ? tenantId : tenant,
                   QString::fromUtf8(r.policyId), QStringLiteral("n-") + QString::fromUtf8(r.policyId),
                   QString::fromUtf8(r.subjectType),
                   r.subjectKey ? QVariant(QString::fromUtf8(r.subjectKey)) : QVariant(QMetaType::fromType<QString>()),
                   QString::fromUtf8(r.action),
                   r.source ? QVariant(QString::fromUtf8(r.source)) : QVariant(QMetaType::fromType<QString>()),
                   QString::fromUtf8(r.zone), QString::fromUtf8(r.schedule), QString::fromUtf8(r.effect),
                   QString::fromUtf8(r.conditions), r.enabled, r.priority});
        // A fatal assertion leaves only this function, not the calling test, which goes on with
        // the rule missing and is already marked as failed.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // Works on a service built for this one call, so changes to the rule table between two calls
    // are not hidden by anything a service object might hold. As it returns a value it cannot use
    // a fatal assertion; after a failed evaluation the caller gets whatever the decision holds,
    // normally an object whose "matched" reads false.
    QJsonObject decide(const QJsonObject& context)
    {
        VyrnPolicyService service(config, db());
        QJsonObject decision;
        QString err;
        EXPECT_TRUE(service.evaluateAccess(tenant, context, &decision, &err)) << err.toStdString();
        return decision;
    }

    qint64 tenant = 0, other = 0, alice = 0;
};

// Both rules would deny if they counted: the first is disabled and the second belongs to the other
// tenant.
TEST_F(AccessEvaluation, NoRulesAllowsByDefault)
{
    addRule({.policyId = "OFF", .effect = "deny", .enabled = 0});
    addRule({.policyId = "ELSEWHERE", .effect = "deny"}, other);
    // The whole object is compared, so an added member fails the test as surely as a missing one.
    // No policyId appears when nothing matched.
    EXPECT_EQ(decide(obj(R"({"username":"alice"})")),
              obj(R"({"matched":false,"effect":"allow","auditOnly":false,"reason":"default_allow",)"
                  R"("fallbackSource":"default_allow"})"));
}

TEST_F(AccessEvaluation, DecisionShapes)
{
    addRule({.policyId = "D", .subjectType = "user", .subjectKey = "alice", .effect = "deny"});
    EXPECT_EQ(decide(obj(R"({"username":"alice"})")),
              obj(R"({"matched":true,"policyId":"D","name":"n-D","subjectType":"user","subjectKey":"alice",)"
                  R"("effect":"deny","auditOnly":false,"reason":"policy_denied","fallbackSource":"matched_policy"})"));
    // The table holds a single row, so the update needs no WHERE. An audit rule matches like any
    // other but lets the request through: effect turns to "allow", and auditOnly is what tells it
    // apart from a real allow rule.
    seed.exec(QStringLiteral("UPDATE access_policy SET effect='audit'"));
    const QJsonObject audit = decide(obj(R"({"username":"alice"})"));
    EXPECT_EQ(audit.value("effect").toString(), QStringLiteral("allow"));
    EXPECT_TRUE(audit.value("auditOnly").toBool());
    EXPECT_EQ(audit.value("reason").toString(), QStringLiteral("policy_matched"));
}

TEST_F(AccessEvaluation, FirstMatchingRuleDecides)
{
    // The rows that name a user by digits turn on how the subject is found. When the context has a
    // user id that parses as a whole number, rules are matched against it and the name; otherwise
    // the name also takes the id's place. So "4a" as an id is ignored, and a rule keyed "42" still
    // matches a caller with id "x" and name "42".
    const std::vector<EvalCase> cases = {
        {"whitelist rows first, whatever their priority",
         {{.policyId = "A", .effect = "allow", .priority = 1}, {.policyId = "USER-IP-ID-7", .effect = "deny", .priority = 100}},
         R"({})", "USER-IP-ID-7"},
        {"the prefix test ignores case like the database's LIKE",
         {{.policyId = "A", .priority = 1}, {.policyId = "user-ip-x", .effect = "deny", .priority = 100}},
         R"({})", "user-ip-x"},
        {"equal priority: policy id, then row id", {{.policyId = "B"}, {.policyId = "A"}}, R"({})", "A"},
        {"an audit match ends the evaluation",
         {{.policyId = "AUD", .effect = "audit", .priority = 1}, {.policyId = "DENY", .effect = "deny", .priority = 2}},
         R"({})", "AUD"},
        {"user:<id> matches the id text", {{.policyId = "U", .subjectType = "user", .subjectKey = "user:42"}},
         R"({"userId":"42"})", "U"},
        {"a numeric key matches a numeric id", {{.policyId = "U", .subjectType = "user", .subjectKey = "42"}},
         R"({"userId":42})", "U"},
        {"an id with blanks is trimmed", {{.policyId = "U", .subjectType = "user", .subjectKey = "42"}},
         R"({"uid":" 42 "})", "U"},
        {"an id that is not a whole number is no id", {{.policyId = "U", .subjectType = "user", .subjectKey = "user:4a"}},
         R"({"userId":"4a"})", nullptr},
        {"no id: the name takes the id's place", {{.policyId = "U", .subjectType = "user", .subjectKey = "4a"}},
         R"({"userId":"4a","username":"4a"})", "U"},
        {"names ignore case", {{.policyId = "U", .subjectType = "user", .subjectKey = "Alice"}},
         R"({"username":"alice"})", "U"},
        {"another user's rule", {{.policyId = "U", .subjectType = "user", .subjectKey = "bob"}},
         R"({"username":"alice","userId":"42"})", nullptr},
        {"an empty key matches anybody", {{.policyId = "U", .subjectType = "user", .subjectKey = ""}}, R"({})", "U"},
        {"no key matches anybody", {{.policyId = "U", .subjectType = "user"}}, R"({})", "U"},
        {"subject types are exact", {{.policyId = "U", .subjectType = "USER"}}, R"({"username":"alice"})", nullptr},
        {"'any' is every subject", {{.policyId = "U", .subjectType = "any"}}, R"({})", "U"},
        {"action wildcard", {{.policyId = "F", .action = "file.*"}}, R"({"action":"FILE.DOWNLOAD"})", "F"},
        {"action wildcard, other action", {{.policyId = "F", .action = "file.*"}}, R"({"action":"api.read"})", nullptr},
        {"action without a star", {{.policyId = "F", .action = "file."}}, R"({"operation":"file.upload"})", nullptr},
        {"source wildcard", {{.policyId = "S", .source = "10.0.0.*"}}, R"({"sourceIp":"10.0.0.7"})", "S"},
        {"source wildcard, other network", {{.policyId = "S", .source = "10.0.0.*"}}, R"({"ip":"10.0.1.7"})", nullptr},
        {"no address ranges", {{.policyId = "S", .source = "10.0.0.0/24"}}, R"({"sourceIp":"10.0.0.7"})", nullptr},
        {"a source pattern needs an address", {{.policyId = "S", .source = "10.0.0.*"}}, R"({})", nullptr},
        {"'any' source needs none", {{.policyId = "S", .source = "any"}}, R"({})", "S"},
        {"overnight window, Monday evening",
         {{.policyId = "T", .zone = "Asia/Shanghai", .schedule = R"({"days":[1],"start":"22:00","end":"06:00"})"}},
         R"({"epochSeconds":1797262200})", "T"},
        {"overnight window, Monday early morning",
         {{.policyId = "T", .zone = "Asia/Shanghai", .schedule = R"({"days":[1],"start":"22:00","end":"06:00"})"}},
         R"({"epochSeconds":"1797195600"})", "T"},
        {"overnight window, Tuesday early morning",
         {{.policyId = "T", .zone = "Asia/Shanghai", .schedule = R"({"days":[1],"start":"22:00","end":"06:00"})"}},
         R"({"epochSeconds":1797282000})", nullptr},
        {"daytime window outside its hours",
         {{.policyId = "T", .zone = "Asia/Shanghai", .schedule = R"({"start":"08:00","end":"11:59"})"}},
         R"({"epochSeconds":1797220800})", nullptr},
        {"daytime window inside its hours",
         {{.policyId = "T", .zone = "Asia/Shanghai", .schedule = R"({"start":"08:00","end":"12:01"})"}},
         R"({"epochSeconds":1797220800})", "T"},
        {"equal start and end never", {{.policyId = "T", .schedule = R"({"start":"00:00","end":"00:00"})"}},
         R"({})", nullptr},
        {"start without end never", {{.policyId = "T", .schedule = R"({"start":"00:00"})"}}, R"({})", nullptr},
        {"one-digit hour never", {{.policyId = "T", .schedule = R"({"start":"0:00","end":"23:59"})"}}, R"({})",
         nullptr},
        {"empty days and no times: always", {{.policyId = "T", .schedule = R"({"days":[]})"}}, R"({})", "T"},
        {"days as text match no day", {{.policyId = "T", .schedule = R"({"days":["1","2","3","4","5","6","7"]})"}},
         R"({})", nullptr},
        {"a schedule in an unknown zone never",
         {{.policyId = "T", .zone = "Mars/Base", .schedule = R"({"days":[1,2,3,4,5,6,7]})"}}, R"({})", nullptr},
        {"an empty zone with a schedule never", {{.policyId = "T", .zone = "", .schedule = R"({"days":[1,2,3,4,5,6,7]})"}},
         R"({})", nullptr},
        {"an unknown zone without a schedule is ignored", {{.policyId = "T", .zone = "Mars/Base"}}, R"({})", "T"},
        {"schedule text that is no object is no schedule", {{.policyId = "T", .schedule = R"([1])"}}, R"({})", "T"},
        {"conditions that do not parse are none", {{.policyId = "C", .conditions = "not json"}}, R"({})", "C"},
        {"whitelist row: other address",
         {{.policyId = "USER-IP-ID-42", .subjectType = "user", .subjectKey = "42", .effect = "deny",
           .conditions = R"({"username":"alice","sourceIpNotIn":["10.9.9.9"]})", .priority = 10}},
         R"({"userId":"42","username":"alice","sourceIp":"127.0.0.1"})", "USER-IP-ID-42"},
        {"whitelist row: allowed address",
         {{.policyId = "USER-IP-ID-42", .subjectType = "user", .subjectKey = "42", .effect = "deny",
           .conditions = R"({"username":"alice","sourceIpNotIn":["10.9.9.9"]})", .priority = 10}},
         R"({"userId":"42","username":"alice","sourceIp":"10.9.9.9"})", nullptr},
        {"whitelist row: no user id at login",
         {{.policyId = "USER-IP-ID-42", .subjectType = "user", .subjectKey = "42", .effect = "deny",
           .conditions = R"({"username":"alice","sourceIpNotIn":["10.9.9.9"]})", .priority = 10}},
         R"({"username":"alice","sourceIp":"127.0.0.1","action":"identity.login"})", nullptr},
        {"whitelist row of a user named by digits",
         {{.policyId = "USER-IP-ID-42", .subjectType = "user", .subjectKey = "42", .effect = "deny"}},
         R"({"userId":"7","username":"42"})", "USER-IP-ID-42"},
        {"whitelist row keyed by another id",
         {{.policyId = "USER-IP-ID-43", .subjectType = "user", .subjectKey = "43", .effect = "deny"}},
         R"({"userId":"42","username":"alice"})", nullptr},
        {"whitelist-named row with a wildcard key is still tried",
         {{.policyId = "USER-IP-X", .subjectType = "user", .subjectKey = "4*", .effect = "deny"}},
         R"({"userId":"42"})", "USER-IP-X"},
        {"whitelist-named row keyed user:<id>",
         {{.policyId = "USER-IP-Y", .subjectType = "user", .subjectKey = "user:42", .effect = "deny"}},
         R"({"userId":"42"})", "USER-IP-Y"},
        {"whitelist-named row keyed by a padded id is tried by the pattern",
         {{.policyId = "USER-IP-Z", .subjectType = "user", .subjectKey = " 42 ", .effect = "deny"}},
         R"({"userId":"42"})", "USER-IP-Z"},
        {"lower-case whitelist id of the caller still comes first",
         {{.policyId = "A", .effect = "allow", .priority = 1},
          {.policyId = "user-ip-id-42", .subjectType = "user", .subjectKey = "42", .effect = "deny", .priority = 50}},
         R"({"userId":"42"})", "user-ip-id-42"},
        {"caller's whitelist row before ordinary rules, other users' rows skipped",
         {{.policyId = "USER-IP-ID-41", .subjectType = "user", .subjectKey = "41", .effect = "deny", .priority = 1},
          {.policyId = "B", .effect = "allow", .priority = 2},
          {.policyId = "USER-IP-ID-42", .subjectType = "user", .subjectKey = "42", .effect = "audit", .priority = 9}},
         R"({"userId":"42"})", "USER-IP-ID-42"},
        {"whitelist row matched by the user name when no id parses",
         {{.policyId = "USER-IP-ID-42", .subjectType = "user", .subjectKey = "42", .effect = "deny"}},
         R"({"userId":"x","username":"42"})", "USER-IP-ID-42"},
    };
    for (const EvalCase& c : cases) {
        // The table is emptied between cases; a rule left over from the previous case could
        // otherwise decide this one.
        seed.exec(QStringLiteral("DELETE FROM access_policy"));
        for (const Rule& r : c.rules)
            addRule(r);
        const QJsonObject decision = decide(obj(c.context));
        EXPECT_EQ(decision.value("matched").toBool(), c.matched != nullptr) << c.name;
        // The flag alone would not show which rule decided when a case has several. With no match
        // the member is absent and reads as an empty string, which is what the right side gives
        // for nullptr.
        EXPECT_EQ(decision.value("policyId").toString(), c.matched ? QString::fromUtf8(c.matched) : QString()) << c.name;
    }
}

// Role and group rules look up stored membership by user id. A context with only a username, or
// with the id "0", therefore matches none of them, even though the user exists and holds the role.
TEST_F(AccessEvaluation, RoleAndGroupSubjectsReadMembership)
{
    const qint64 tenantRole = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("auditors"));
    const qint64 foreignRole = seed.tenantRole(other, QStringLiteral("C2"), QStringLiteral("outsiders"));
    seed.assign(alice, tenantRole);
    // Alice really holds this role, but it belongs to the other tenant, so a rule of her own
    // tenant keyed "outsiders" must not match.
    seed.assign(alice, foreignRole);
    seed.assign(alice, seed.builtinRole(QStringLiteral("auditor")));
    // Two memberships that differ only in workspace and status: "ws-1" is active and counts,
    // "ws-2" has been left and does not.
    seed.exec(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, status, "
                             "created_at, updated_at) VALUES('C1', ?, 'ws-1', ?, 'active', 1, 1), "
                             "('C1', ?, 'ws-2', ?, 'left', 1, 1)"),
              {tenant, alice, tenant, alice});
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const QJsonObject aliceContext{{"userId", QString::number(alice)}, {"username", "alice"}};
    // Keys for roles and groups are compared exactly, unlike user keys: "AUDITORS" does not match
    // the role "auditors", and "ws-*" is not a pattern that covers "ws-1".
    struct Case {
        const char* type;
        const char* key;
        QJsonObject context;
        bool match;
    } cases[] = {
        {"role", "auditors", aliceContext, true},
        {"role", "AUDITORS", aliceContext, false},
        {"role", "auditor", aliceContext, true},
        {"role", "outsiders", aliceContext, false},
        {"role", "auditors", obj(R"({"username":"alice"})"), false},
        {"role", "", aliceContext, false},
        {"group", "ws-1", aliceContext, true},
        {"group", "ws-2", aliceContext, false},
        {"group", "ws-*", aliceContext, false},
        {"group", "ws-1", obj(R"({"userId":"0"})"), false},
    };
    for (const Case& c : cases) {
        seed.exec(QStringLiteral("DELETE FROM access_policy"));
        addRule({.policyId = "R", .subjectType = c.type, .subjectKey = c.key, .effect = "deny"});
        EXPECT_EQ(decide(c.context).value("matched").toBool(), c.match) << c.type << " " << c.key;
    }

    // A membership query that cannot run makes its rule pass over; the evaluation goes on to the next rule.
    seed.exec(QStringLiteral("DELETE FROM access_policy"));
    addRule({.policyId = "G", .subjectType = "group", .subjectKey = "ws-1", .effect = "deny", .priority = 1});
    addRule({.policyId = "NEXT", .effect = "audit", .priority = 2});
    // Shows that the group rule decides while the table exists. Without this check the later step
    // to "NEXT" could not be put down to the dropped table.
    ASSERT_EQ(decide(aliceContext).value("policyId").toString(), QStringLiteral("G"));
    seed.exec(QStringLiteral("DROP TABLE project_workspace_member"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    EXPECT_EQ(decide(aliceContext).value("policyId").toString(), QStringLiteral("NEXT"));
}

TEST_F(AccessEvaluation, FailuresAndTheCorpLookup)
{
    addRule({.policyId = "D", .effect = "deny"});
    VyrnPolicyService service(config, db());
    QJsonObject decision;
    QString err;
    // Tenant id 0 is an error, not a default allow: the call returns false and names the reason in
    // err.
    EXPECT_FALSE(service.evaluateAccess(0, {}, &decision, &err));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    // The corp id is given with blanks around it to check that the lookup trims it before finding
    // the tenant.
    ASSERT_TRUE(service.evaluateAccessForCorp(QStringLiteral(" C1 "), {}, &decision, &err)) << err.toStdString();
    EXPECT_EQ(decision.value("policyId").toString(), QStringLiteral("D"));
    EXPECT_TRUE(service.evaluateAccess(tenant, {}, nullptr, nullptr)) << "outputs are optional";

    seed.exec(QStringLiteral("ALTER TABLE access_policy RENAME TO access_policy_moved"));
    // Cleared so that the text checked below can only come from the next call.
    err.clear();
    EXPECT_FALSE(service.evaluateAccess(tenant, {}, &decision, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("policy_eval_failed:"))) << err.toStdString();
}

TEST_F(AccessEvaluation, ZeroOrNegativeEpochMeansNow)
{
    // The rule lists only today's weekday (UTC). Read literally, 0 is a Thursday and -5 a Wednesday, so at least
    // one of them would miss it.
    const int today = QDateTime::currentDateTimeUtc().date().dayOfWeek();
    // Held in a named string because the rule keeps only its c_str() pointer, which must stay
    // valid until addRule returns.
    const std::string schedule = "{\"days\":[" + std::to_string(today) + "]}";
    addRule({.policyId = "T", .schedule = schedule.c_str()});
    EXPECT_TRUE(decide(obj(R"({"epochSeconds":0})")).value("matched").toBool());
    EXPECT_TRUE(decide(obj(R"({"epochSeconds":-5})")).value("matched").toBool());
    EXPECT_TRUE(decide(obj(R"({})")).value("matched").toBool());
    // kMon1200 is a Monday in UTC as well; a day after today's weekday is not listed.
    const qint64 otherDay = kMon1200 + 86400LL * (today % 7);
    // The modulo keeps the offset within one week from Monday. If today is Wednesday (3), three
    // days after Monday is Thursday; if it is Sunday (7), the offset is 0 and the day is Monday.
    // Either way it is the weekday after today.
    const std::string context = "{\"epochSeconds\":" + std::to_string(otherDay) + "}";
    EXPECT_FALSE(decide(obj(context.c_str())).value("matched").toBool());
}

TEST_F(AccessEvaluation, RuleQueryReadsOnlyTheCallersWhitelistRows)
{
    // Both halves of the rule query must come from their partial indexes; a plan that falls back to the tenant
    // index or a scan reads every whitelist row of the tenant on every request.
    QSqlQuery q(db());
    // Asks SQLite for the plan of the very text that the service exports, so a change to the query
    // is checked here without keeping a copy in step.
    ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + accessRuleQueryText()));
    for (const QVariant& v : {QVariant(1), QVariant(1), QVariant(QStringLiteral("42")), QVariant(1),
                              QVariant(QStringLiteral("alice")), QVariant(QStringLiteral("42"))})
        q.addBindValue(v);
    ASSERT_TRUE(q.exec());
    QString plan;
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a step; the lines are joined
    // because the two halves of the query appear as separate steps.
    while (q.next())
        plan += q.value(3).toString() + QLatin1Char('\n');
    EXPECT_TRUE(plan.contains(QLatin1String("USING INDEX idx_access_policy_rules"))) << plan.toStdString();
    EXPECT_TRUE(plan.contains(QLatin1String("USING INDEX idx_access_policy_whitelist"))) << plan.toStdString();
    EXPECT_FALSE(plan.contains(QLatin1String("SCAN access_policy"))) << plan.toStdString();

    // Nothing builds a temporary table per request (an IN list of the two keys would).
    QSqlQuery program(db());
    // This statement is run without binding, so the placeholders are replaced by a literal. That
    // works only while the query has no question mark other than its placeholders. Column 1 of the
    // EXPLAIN output is the opcode name, and OpenEphemeral is the one that opens a temporary
    // table.
    ASSERT_TRUE(program.exec(QStringLiteral("EXPLAIN ") +
                             QString(accessRuleQueryText()).replace(QLatin1Char('?'), QLatin1String("'1'"))));
    while (program.next())
        EXPECT_NE(program.value(1).toString(), QStringLiteral("OpenEphemeral"));

    // A whitelist row comes back once whether it names the caller's id text, the user name, or both are the same.
    addRule({.policyId = "USER-IP-ID-900001", .subjectType = "user", .subjectKey = "900001", .effect = "deny"});
    addRule({.policyId = "USER-IP-ID-900002", .subjectType = "user", .subjectKey = "900002", .effect = "deny"});
    // An ordinary rule, expected in the results of every case and after the whitelist rows, so the
    // lists below check the order as well as the selection.
    addRule({.policyId = "ALL", .effect = "audit"});
    // Lists are compared whole, so a duplicate fails too: when key and name are both "900001", the
    // row must come back once and not twice.
    struct Case {
        const char* key;  // the id text, or the name when there is no id
        const char* name;
        QStringList policies;
    } cases[] = {
        {"900001", "bob", {"USER-IP-ID-900001", "ALL"}},
        {"5", "900002", {"USER-IP-ID-900002", "ALL"}},
        {"900001", "900001", {"USER-IP-ID-900001", "ALL"}},
        {"900001", "900002", {"USER-IP-ID-900001", "USER-IP-ID-900002", "ALL"}},
        {"5", "bob", {"ALL"}},
    };
    for (const Case& c : cases) {
        QSqlQuery rows(db());
        ASSERT_TRUE(rows.prepare(accessRuleQueryText()));
        // The key is bound twice, third and last, with the name between them. For key 900001 and
        // name 900002 the order is tenant, tenant, 900001, tenant, 900002, 900001. Another order
        // would still run but select other rows.
        for (const QVariant& v :
             {QVariant(tenant), QVariant(tenant), QVariant(QString::fromLatin1(c.key)), QVariant(tenant),
              QVariant(QString::fromLatin1(c.name)), QVariant(QString::fromLatin1(c.key))})
            rows.addBindValue(v);
        ASSERT_TRUE(rows.exec());
        QStringList policies;
        while (rows.next())
            policies << rows.value(0).toString();
        EXPECT_EQ(policies, c.policies) << c.key << " / " << c.name;
    }
}

}  // namespace

// The gate decides from the caller's fields and builds the context object only when a rule reads it: for every
// caller and rule set the decision is the one evaluateAccess gives for the gate's full context, the object is built
// at most once, and not at all while no rule passes its subject, action and address tests.
TEST_F(AccessEvaluation, GateCallerDecidesAsItsContext)
{
    const qint64 role = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("auditors"));
    seed.assign(alice, role);
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const QString aliceId = QString::number(alice);
    // The rule sets below keep raw pointers into this array and whitelistId, so both must stay
    // alive and unchanged for as long as sets is used.
    const QByteArray aliceKey = aliceId.toUtf8();
    const QByteArray whitelistId = "USER-IP-ID-" + aliceKey;
    struct RuleSet {
        const char* name;
        std::vector<Rule> rules;
        bool readsContext;  // some rule of the set has a schedule or conditions
    };
    const std::vector<RuleSet> sets = {
        {"none", {}, false},
        {"user by name", {{.policyId = "U", .subjectType = "user", .subjectKey = "alice", .effect = "deny"}}, false},
        {"user by id",
         {{.policyId = "U", .subjectType = "user", .subjectKey = aliceKey.constData(), .effect = "deny"}},
         false},
        {"role", {{.policyId = "R", .subjectType = "role", .subjectKey = "auditors", .effect = "audit"}}, false},
        {"action and address",
         {{.policyId = "A", .action = "api.*", .source = "10.0.0.*", .effect = "deny"},
          {.policyId = "B", .effect = "audit"}},
         false},
        {"whitelist",
         {{.policyId = whitelistId.constData(),
           .subjectType = "user",
           .subjectKey = aliceKey.constData(),
           .effect = "deny",
           .conditions = R"({"sourceIpNotIn":["10.9.9.9"]})"}},
         true},
        {"conditions on method and path",
         {{.policyId = "C", .effect = "deny", .conditions = R"({"method":"POST","path":"/api/v2/some/where"})"}},
         true},
        {"schedule", {{.policyId = "T", .schedule = R"({"days":[1,2,3,4,5,6,7]})", .effect = "deny"}}, true},
    };
    struct Caller {
        qint64 userId;
        const char* username;
        const char* sourceIp;
        const char* action;
    };
    // The callers vary padding, letter case, empty fields and an id that differs from the name's
    // owner, because the direct path must treat these just as the context path does.
    const std::vector<Caller> callers = {
        {alice, "alice", "10.0.0.7", "api.read"},   {alice, "  alice ", " 10.9.9.9", "api.read "}, {alice, "", "", ""},
        {7, "alice", "127.0.0.1", "file.download"}, {alice, "ALICE", "10.0.1.7", "api.read"},
    };
    for (const RuleSet& set : sets) {
        seed.exec(QStringLiteral("DELETE FROM access_policy"));
        for (const Rule& r : set.rules)
            addRule(r);
        for (const Caller& c : callers) {
            const VyrnAccessCaller caller{c.userId, QString::fromUtf8(c.username), QString::fromUtf8(c.sourceIp),
                                          QString::fromUtf8(c.action)};
            // Must carry the same user, address and action as caller, since the decision made from
            // it is the reference. A field added to the caller but not here would make the two
            // paths disagree.
            const QJsonObject context{{"username", caller.username},
                                      {"userId", QString::number(c.userId)},
                                      {"corpId", "C1"},
                                      {"sourceIp", caller.sourceIp},
                                      {"action", caller.action},
                                      {"method", "POST"},
                                      {"path", "/api/v2/some/where"}};
            int built = 0;
            VyrnPolicyService service(config, db());
            QJsonObject lazy;
            QString err;
            ASSERT_TRUE(service.evaluateCallerAccess(
                tenant, caller,
                [&]() {
                    ++built;
                    return context;
                },
                &lazy, &err))
                << err.toStdString();
            // decide evaluates the full context through the ordinary entry point, and the
            // comparison covers the complete decision, not just its effect.
            EXPECT_EQ(lazy, decide(context)) << set.name << " / " << c.username << " / " << c.sourceIp;
            EXPECT_LE(built, 1) << set.name;
            if (!set.readsContext) {
                EXPECT_EQ(built, lazy.value("matched").toBool() ? 1 : 0) << set.name;
            }
        }
    }

    // A test evaluator sees the whole context.
    QJsonObject seen;
    // The evaluator is set on the class, not on one service, and it captures seen by reference. It
    // has to be removed before seen goes out of scope.
    VyrnPolicyService::setEvaluatorForTesting([&](qint64, const QJsonObject& context, QJsonObject* result, QString*) {
        seen = context;
        *result = VyrnPolicyService::defaultAllowDecision();
        return true;
    });
    VyrnPolicyService service(config, db());
    QJsonObject decision;
    QString err;
    // A non-fatal check on purpose of order: a fatal one would return here on failure and leave
    // the evaluator installed, pointing at a dead local.
    EXPECT_TRUE(service.evaluateCallerAccess(
        tenant, VyrnAccessCaller{alice, "alice", "10.0.0.7", "api.read"},
        [] {
            return QJsonObject{{"method", "POST"}};
        },
        &decision, &err));
    VyrnPolicyService::setEvaluatorForTesting({});
    // The evaluator receives exactly what the callback returned; the caller's name, id, address
    // and action are not merged into it.
    EXPECT_EQ(seen, QJsonObject({{"method", "POST"}}));
}
