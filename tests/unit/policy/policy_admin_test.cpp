// The policy-rule operations as a tenant administrator of a single-tenant node calls them: the scope check, the
// order of refusals, the rows create and update write, search paging and filters, delete, enable, reorder, the
// system rows no operation may touch, and the catalog.
#include "policy/vyrn_access_policy.h"

#include "core/vyrn_common.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "support/org_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <string>

namespace policy_admin_test {

namespace {

// Parses the literal bodies used by the tests. Text that is not valid JSON yields an empty object
// and no error, so a typo in a body shows up as an unexpected refusal such as bad_category.
QJsonObject obj(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Lets a whole answer be compared as one string, which also catches extra keys. QJsonObject keeps
// its keys sorted, so the expected texts must list them alphabetically, whatever order the
// operation inserted them in.
std::string compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Bundles what one call hands back: the returned object plus the two values written through the
// out-pointers. The zero status is replaced by run() before the call.
struct Result {
    QJsonObject data;
    QString err;
    int status = 0;
};

using Op = QJsonObject (VyrnPolicyService::*)(const AuthUser&, const QJsonObject&, QString*, int*);

// Fixture with two tenants and two accounts of the first one. Tests call the service through run()
// and then read the tables directly through seed, so what was stored is checked apart from what
// the operation answered.
class PolicyAdmin : public zulvas_test::OrgDbTest {
protected:
    // The base set-up has to come first, because the seeding below works on what it prepares. The
    // tenants come before the users, since each user is created with its tenant's id.
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        other = seed.tenant(QStringLiteral("C2"));
        adminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("ta"), QStringLiteral("admin"));
        plainId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("plain"));
        // The seed calls above are not checked one by one; their error text is read once here. A
        // fatal failure inside SetUp keeps the test body from running on half-seeded data.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        admin.userId = adminId;
        admin.tenantId = tenant;
        admin.corpId = QStringLiteral("C1");
        admin.username = QStringLiteral("ta");
        admin.role = QStringLiteral("admin");
        // Copying the administrator keeps the tenant and corp identical, so when this caller is
        // refused the cause lies in the account or its role and not in the scope.
        plain = admin;
        plain.userId = plainId;
        plain.username = QStringLiteral("plain");
        plain.role = QStringLiteral("user");
    }

    // Builds a new service for each call, so nothing is carried over in the service object and a
    // change a test makes to config beforehand is picked up. The member pointer lets one helper
    // drive all the operations. A null caller means the tenant administrator.
    Result run(Op op, const QJsonObject& body, const AuthUser* caller = nullptr)
    {
        VyrnPolicyService service(config, db());
        Result r;
        // The status is preset to 200, so a successful operation may leave it alone; the tests
        // then read 200 as "not refused".
        r.status = 200;
        r.data = (service.*op)(caller ? *caller : admin, body, &r.err, &r.status);
        return r;
    }
    Result run(Op op, const char* body, const AuthUser* caller = nullptr) { return run(op, obj(body), caller); }

    // Runs a statement with bound values and returns its single result. Multi-column checks
    // therefore join the columns into one string in SQL.
    QVariant cell(const QString& sql, const QVariantList& values = {}) { return seed.exec(sql, values); }
    // A table name cannot be a bound parameter, so it is spliced into the text. Pass only literal
    // table names.
    qint64 rows(const char* table) { return cell(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toLongLong(); }

    // Writes a system row straight into the table, because policyAdd refuses identifiers that
    // start with USER-IP- and could not create it.
    void whitelistRow(const QString& policyId)
    {
        seed.exec(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, "
                                 "subject_key, effect, conditions_json, priority, created_at, updated_at) "
                                 "VALUES('C1', ?, ?, 'w IP 白名单', 'user', '7', 'deny', "
                                 "'{\"username\":\"w\",\"sourceIpNotIn\":[\"10.0.0.1\"]}', 10, 1, 1)"),
                  {tenant, policyId});
        // A fatal assertion in a helper returns only from the helper. The test still goes on, with
        // the failure recorded.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    qint64 tenant = 0, other = 0, adminId = 0, plainId = 0;
    AuthUser admin, plain;
};

// Sends only the category and a name, so every other column in the stored row shows a default.
TEST_F(PolicyAdmin, CreateStoresTheDefaults)
{
    const Result r = run(&VyrnPolicyService::policyAdd, R"({"category":"access","name":"n1"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    const QString policyId = r.data.value("policyId").toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^P[0-9]{13}$")).match(policyId).hasMatch()) << policyId.toStdString();
    EXPECT_EQ(r.data.value("category").toString(), QStringLiteral("access"));
    // keys() comes back sorted, so this pins the complete set of answer fields, not just their
    // presence.
    EXPECT_EQ(r.data.keys(), (QStringList{"category", "id", "policyId"}));
    // Joining with || turns the whole string NULL if one operand is NULL, hence the IFNULL around
    // subject_key and source_ip. The timestamps are compared with each other because their actual
    // values depend on the clock.
    const QString row = cell(QStringLiteral(
        "SELECT id || '|' || corp_id || '|' || tenant_id || '|' || name || '|' || enabled || '|' || subject_type || "
        "'|' || IFNULL(subject_key,'<null>') || '|' || action_key || '|' || IFNULL(source_ip,'<null>') || '|' || "
        "effect || '|' || timezone || '|' || schedule_json || '|' || conditions_json || '|' || priority || '|' || "
        "policy_version || '|' || (created_at = updated_at) FROM access_policy WHERE policy_id=?"),
                              {policyId})
                            .toString();
    // The tail reads as priority 1000, version 1 and equal timestamps. The id is taken with
    // toString(), which is empty for a JSON number, so the match also requires the answer to carry
    // the id as a string.
    EXPECT_EQ(row, QStringLiteral("%1|C1|%2|n1|1|all|<null>|*|<null>|allow|Asia/Shanghai|{}|{}|1000|1|1")
                       .arg(r.data.value("id").toString())
                       .arg(tenant));
}

// limitBytesPerSec stands in for a missing limitValue. With a one-second window 1048576 lands in
// both columns; with 60 seconds limit_value is 1048576 but limit_bytes_per_sec is 0; a requests
// rule with limitValue 5 stores 5 and 0. The first body also carries an effect, which does not get
// a rate-limit rule refused.
TEST_F(PolicyAdmin, RateLimitCreateKeepsTheOlderBytesFigureForOneSecondWindows)
{
    Result r = run(&VyrnPolicyService::policyAdd,
                   R"({"category":"rate_limit","policyId":"R1","name":"r","direction":"upload","metric":"bytes",)"
                   R"("windowSeconds":1,"limitBytesPerSec":1048576,"effect":"block"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The spelling rate_limit is accepted on input, and the answer uses the canonical rateLimit.
    EXPECT_EQ(r.data.value("category").toString(), QStringLiteral("rateLimit"));
    r = run(&VyrnPolicyService::policyAdd,
            R"({"category":"rateLimit","policyId":"R60","name":"r","direction":"upload","metric":"bytes",)"
            R"("windowSeconds":60,"limitBytesPerSec":1048576,"subjectType":"node","subjectKey":"node-b"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    r = run(&VyrnPolicyService::policyAdd,
            R"({"category":"rateLimit","policyId":"RQ","name":"r","direction":"crossNode","metric":"requests",)"
            R"("limitValue":5})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The ordered subquery feeds group_concat the rows by policy_id, so the joined text can be
    // compared as a whole. RQ gave no mode, window or subject and shows their defaults: shared, 1
    // and all.
    EXPECT_EQ(cell(QStringLiteral("SELECT group_concat(policy_id || ':' || limit_value || ':' || limit_bytes_per_sec || ':' "
                                  "|| mode || ':' || window_seconds || ':' || subject_type, ',') FROM (SELECT * FROM "
                                  "rate_limit_policy ORDER BY policy_id)"))
                  .toString(),
              QStringLiteral("R1:1048576:1048576:shared:1:all,R60:1048576:0:shared:60:node,RQ:5:0:shared:1:all"));
}

TEST_F(PolicyAdmin, CreateRefusalsInTheirOrder)
{
    // This row must exist before the table of cases runs, because the last two cases reuse its
    // identifier: refused within the same category, accepted in the other.
    Result first = run(&VyrnPolicyService::policyAdd, R"({"category":"access","policyId":"DUP","name":"x"})");
    ASSERT_EQ(first.status, 200) << first.err.toStdString();
    // Bodies with more than one fault pin the order of the checks. For example, a user subject
    // without a key plus the zone Mars/Base answers bad_policy_subject, so the subject is checked
    // before the zone; the same zone with a bad schedule answers bad_policy_timezone. The window
    // bounds are pinned from both sides: 0 and 86401 are refused, 86400 passes.
    struct Case {
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {R"({"name":"x"})", 400, "bad_category"},
        {R"({"category":"Access","name":"x"})", 400, "bad_category"},
        {R"({"category":"access","policyId":"  ","name":"x"})", 400, "missing_policy_id"},
        {R"({"category":"access","policyId":"USER-IP-ID-7"})", 409, "system_policy_readonly"},
        {R"({"category":"access","policyId":" USER-IP-x","name":"x"})", 409, "system_policy_readonly"},
        {R"({"category":"rateLimit","policyId":"USER-IP-x","name":"x"})", 409, "system_policy_readonly"},
        {R"({"category":"access"})", 400, "missing_name"},
        {R"({"category":"access","name":"  "})", 400, "missing_name"},
        {R"({"category":"access","name":"x","subjectType":"user","subjectKey":"   "})", 400, "bad_policy_subject"},
        {R"({"category":"access","name":"x","subjectType":"node","subjectKey":"n"})", 400, "bad_policy_subject"},
        {R"({"category":"access","name":"x","subjectType":"user","timezone":"Mars/Base"})", 400, "bad_policy_subject"},
        {R"({"category":"access","name":"x","timezone":""})", 400, "bad_policy_timezone"},
        {R"({"category":"access","name":"x","timezone":"Mars/Base","schedule":"x"})", 400, "bad_policy_timezone"},
        {R"({"category":"access","name":"x","schedule":"{\"days\":[1]}","effect":"block"})", 400, "bad_policy_schedule"},
        {R"({"category":"access","name":"x","effect":"block","actionKey":"nope"})", 400, "bad_policy_effect"},
        {R"({"category":"access","name":"x","effect":"Deny"})", 400, "bad_policy_effect"},
        {R"({"category":"access","name":"x","actionKey":"Policy.Create"})", 400, "bad_policy_action"},
        {R"({"category":"access","name":"x","actionKey":"policy:manage"})", 400, "bad_policy_action"},
        {R"({"category":"rateLimit","name":"x","metric":"bytes","limitValue":1})", 400, "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","name":"x","direction":"send","metric":"bytes","limitValue":1})", 400,
         "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","name":"x","direction":"upload","metric":"Bytes","limitValue":1})", 400,
         "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","name":"x","direction":"upload","metric":"bytes","limitValue":1,"mode":"x"})", 400,
         "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","name":"x","direction":"upload","metric":"bytes","limitValue":0})", 400,
         "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","name":"x","direction":"upload","metric":"bytes","limitValue":1,"windowSeconds":0})",
         400, "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","name":"x","direction":"upload","metric":"bytes","limitValue":1,)"
         R"("windowSeconds":86401})",
         400, "bad_rate_limit_policy"},
        {R"({"category":"access","policyId":"DUP","name":"y"})", 409, "policy_id_exists"},
        {R"({"category":"rateLimit","policyId":"DUP","name":"y","direction":"download","metric":"requests",)"
         R"("limitValue":1,"windowSeconds":86400})",
         200, ""},
    };
    for (const Case& c : cases) {
        // Both tables are counted together, so a refused create that wrote to either one is
        // noticed, while an accepted create must add exactly one row in total.
        const qint64 before = rows("access_policy") + rows("rate_limit_policy");
        const Result r = run(&VyrnPolicyService::policyAdd, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // QString treats null and empty as equal, so the empty expected text of the successful
        // case matches an error string that was not touched.
        EXPECT_EQ(r.err, QString::fromUtf8(c.err)) << c.body;
        EXPECT_EQ(rows("access_policy") + rows("rate_limit_policy"), before + (c.status == 200 ? 1 : 0)) << c.body;
    }
    // A lower-case prefix is an ordinary identifier, and as deletable as any.
    const Result lower = run(&VyrnPolicyService::policyAdd, R"({"category":"access","policyId":"user-ip-x","name":"x"})");
    ASSERT_EQ(lower.status, 200) << lower.err.toStdString();
    // Deleting it shows that the system-row check on delete is case-sensitive too, in line with
    // the create above.
    EXPECT_TRUE(run(&VyrnPolicyService::policyDel, R"({"category":"access","policyId":"user-ip-x"})")
                    .data.value("deleted")
                    .toBool());
    // Other identifier forms: a number is its integer text; other types get a generated identifier.
    EXPECT_EQ(run(&VyrnPolicyService::policyAdd, R"({"category":"access","policyId":12.5,"name":"x"})")
                  .data.value("policyId")
                  .toString(),
              QStringLiteral("12"));
    EXPECT_TRUE(run(&VyrnPolicyService::policyAdd, R"({"category":"access","policyId":null,"name":"x"})")
                    .data.value("policyId")
                    .toString()
                    .startsWith(QLatin1Char('P')));
}

// Each caller or body departs from a valid request in one respect, so the refusal can be tied to
// that respect. The last part switches the node to multi-tenant mode and goes through a platform
// account.
TEST_F(PolicyAdmin, ScopeRefusals)
{
    const qint64 before = rows("access_policy");
    // Corp and tenant are changed together, giving a caller that is consistent in itself but
    // belongs to a corp the node is not configured for.
    AuthUser otherCorp = admin;
    otherCorp.corpId = QStringLiteral("C2");
    otherCorp.tenantId = other;
    AuthUser noTenant = admin;
    noTenant.tenantId = 0;
    AuthUser noCorp = admin;
    noCorp.corpId.clear();
    // The last case sends an empty body: it lacks a category as well, yet permission_denied is
    // expected, so the scope check runs before the body is validated.
    struct Case {
        const char* name;
        const AuthUser* caller;
        const char* body;
        bool clearConfiguredCorp;
        int status;
        const char* err;
    } cases[] = {
        {"no corp anywhere", &noCorp, R"({"category":"access","name":"x"})", true, 400, "missing_corp_id"},
        {"without the permission", &plain, R"({"category":"access","name":"x"})", false, 403, "permission_denied"},
        {"another corp in the body", &admin, R"({"corpId":"C2","category":"access","name":"x"})", false, 403,
         "permission_denied"},
        {"the caller's corp is not the node's", &otherCorp, R"({"category":"access","name":"x"})", false, 403,
         "permission_denied"},
        {"no tenant", &noTenant, R"({"category":"access","name":"x"})", false, 403, "permission_denied"},
        {"scope before category", &plain, R"({})", false, 403, "permission_denied"},
    };
    for (const Case& c : cases) {
        // The configured corp is saved and put back within the same pass; otherwise the case that
        // clears it would change what the later cases test.
        const QString configured = config.tenant.corpId;
        if (c.clearConfiguredCorp)
            config.tenant.corpId.clear();
        const Result r = run(&VyrnPolicyService::policyAdd, c.body, c.caller);
        config.tenant.corpId = configured;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, QString::fromUtf8(c.err)) << c.name;
        // A refusal must hand back an empty object, so that no partial answer accompanies the
        // error.
        EXPECT_TRUE(r.data.isEmpty()) << c.name;
    }
    EXPECT_EQ(rows("access_policy"), before);
    // The caller's own corp given explicitly is the same scope.
    EXPECT_EQ(run(&VyrnPolicyService::policyAdd, R"({"corpId":"C1","category":"access","name":"x"})").status, 200);

    // A platform administrator of a multi-tenant node names the tenant by its corp.
    config.tenant.mode = QStringLiteral("multi");
    seed.exec(QStringLiteral("INSERT INTO platform_account(username, role, status, created_at, updated_at) "
                             "VALUES('root', 'admin', 0, 1, 1)"));
    // No tenant or corp is set on this caller, so the corp in the body is the only thing here that
    // names the tenant to work on.
    AuthUser platform;
    platform.userId = 1;
    platform.username = QStringLiteral("root");
    platform.role = QStringLiteral("admin");
    platform.plane = QStringLiteral("platform");
    // For a platform caller an unknown corp answers 404, unlike the 403 a tenant administrator
    // gets for naming a corp other than its own.
    Result r = run(&VyrnPolicyService::policySrh, R"({"corpId":"NOPE"})", &platform);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.err, QStringLiteral("corp_not_found"));
    r = run(&VyrnPolicyService::policyAdd, R"({"corpId":"C2","category":"access","name":"p"})", &platform);
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The name "p" is used by this one create in the test, so it finds the row without its
    // generated identifier. The row must belong to C2's tenant.
    EXPECT_EQ(cell(QStringLiteral("SELECT tenant_id FROM access_policy WHERE name='p'")).toLongLong(), other);
}

// An update merges the body into the stored rule and checks the result. Successful updates raise
// policy_version by one and refused ones leave it alone.
TEST_F(PolicyAdmin, UpdateChecksTheStoredRuleAndRaisesTheVersion)
{
    ASSERT_EQ(run(&VyrnPolicyService::policyAdd,
                  R"({"category":"access","policyId":"A1","name":"a","timezone":"UTC","subjectType":"user",)"
                  R"("subjectKey":"alice"})")
                  .status,
              200);
    ASSERT_EQ(run(&VyrnPolicyService::policyAdd,
                  R"({"category":"rateLimit","policyId":"R1","name":"r","direction":"upload","metric":"bytes",)"
                  R"("limitValue":10,"windowSeconds":5})")
                  .status,
              200);
    // Moves the timestamps back to 1. Without this an update within the same clock tick as the
    // create could not be told from one that left updated_at unchanged.
    seed.exec(QStringLiteral("UPDATE access_policy SET updated_at=1, created_at=1"));
    // Looks in both tables so that one helper serves both categories. It relies on A1 and R1 each
    // existing in one table only; an identifier present in both would yield two rows.
    const auto version = [this](const char* id) {
        return cell(QStringLiteral("SELECT policy_version FROM access_policy WHERE policy_id=? UNION ALL SELECT "
                                   "policy_version FROM rate_limit_policy WHERE policy_id=?"),
                    {QString::fromUtf8(id), QString::fromUtf8(id)})
            .toInt();
    };

    Result r = run(&VyrnPolicyService::policyMod, R"({"category":"access","policyId":"A1","schedule":{"start":"09:00","end":"17:00"}})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(compact(r.data), R"({"category":"access","policyId":"A1","updated":true})");
    EXPECT_EQ(version("A1"), 2);
    // The schedule was sent with start first and is stored with end first, the sorted key order of
    // a serialized QJsonObject. created_at stays 1 while updated_at moves on.
    EXPECT_EQ(cell(QStringLiteral("SELECT schedule_json || '|' || (updated_at > 1) || '|' || created_at FROM "
                                  "access_policy WHERE policy_id='A1'"))
                  .toString(),
              QStringLiteral(R"({"end":"17:00","start":"09:00"}|1|1)"));

    // Fields that belong to the other category do not count as changes: a direction on an access
    // rule, or an effect and conditions on a rate limit, give no_policy_changes. The second body
    // also shows that "id" is accepted in place of "policyId". The two 200 cases leave the values
    // read back after the loop.
    struct Case {
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {R"({"category":"access","policyId":"A1"})", 400, "no_policy_changes"},
        {R"({"category":"access","id":"A1","direction":"upload"})", 400, "no_policy_changes"},
        {R"({"category":"rateLimit","policyId":"R1","effect":"block","conditions":{}})", 400, "no_policy_changes"},
        {R"({"policyId":"A1","name":"z"})", 400, "bad_category"},
        {R"({"category":"access","name":"z"})", 400, "missing_policy_id"},
        {R"({"category":"access","policyId":"USER-IP-ID-1","name":"z"})", 409, "system_policy_readonly"},
        {R"({"category":"access","policyId":"NOPE","name":"z"})", 404, "policy_not_found"},
        {R"({"category":"rateLimit","policyId":"A1","name":"z"})", 404, "policy_not_found"},
        {R"({"category":"access","policyId":"A1","subjectKey":" "})", 400, "bad_policy_subject"},
        {R"({"category":"access","policyId":"A1","subjectType":"role","subjectKey":""})", 400, "bad_policy_subject"},
        {R"({"category":"access","policyId":"A1","timezone":""})", 400, "bad_policy_timezone"},
        {R"({"category":"access","policyId":"A1","schedule":{"start":"9:00","end":"17:00"}})", 400,
         "bad_policy_schedule"},
        {R"({"category":"access","policyId":"A1","effect":5})", 400, "bad_policy_effect"},
        {R"({"category":"access","policyId":"A1","effect":"audit","actionKey":"x.y"})", 400, "bad_policy_action"},
        {R"({"category":"access","policyId":"A1","actionKey":null})", 200, ""},
        {R"({"category":"rateLimit","policyId":"R1","limitValue":0})", 400, "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","policyId":"R1","windowSeconds":0})", 400, "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","policyId":"R1","direction":"send"})", 400, "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","policyId":"R1","mode":"solo"})", 400, "bad_rate_limit_policy"},
        {R"({"category":"rateLimit","policyId":"R1","subjectType":"node","subjectKey":"n2","limitBytesPerSec":77})", 200,
         ""},
    };
    for (const Case& c : cases) {
        // The versions are summed so that the loop need not know which rule a case addresses: one
        // success raises the sum by one, a refusal by nothing.
        const int a = version("A1"), b = version("R1");
        r = run(&VyrnPolicyService::policyMod, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.err, QString::fromUtf8(c.err)) << c.body;
        EXPECT_EQ(version("A1") + version("R1"), a + b + (c.status == 200 ? 1 : 0)) << c.body;
    }
    // The case that sent a null actionKey succeeded, and the stored value is the wildcard, not
    // NULL or an empty string.
    EXPECT_EQ(cell(QStringLiteral("SELECT action_key FROM access_policy WHERE policy_id='A1'")).toString(),
              QStringLiteral("*"));
    // On this update 77 reaches both limit columns although the stored window is 5 seconds,
    // whereas create with a 60-second window leaves limit_bytes_per_sec at 0. The window itself is
    // untouched because the body did not name it.
    EXPECT_EQ(cell(QStringLiteral("SELECT limit_value || ':' || limit_bytes_per_sec || ':' || subject_type || ':' || "
                                  "subject_key || ':' || window_seconds FROM rate_limit_policy WHERE policy_id='R1'"))
                  .toString(),
              QStringLiteral("77:77:node:n2:5"));

    // An unchanged subject is re-checked: a stored key that no longer passes fails the update.
    seed.exec(QStringLiteral("UPDATE access_policy SET subject_key='' WHERE policy_id='A1'"));
    // Only the name is sent, so the refusal can come only from the emptied subject_key already in
    // the row.
    r = run(&VyrnPolicyService::policyMod, R"({"category":"access","policyId":"A1","name":"zz"})");
    EXPECT_EQ(r.err, QStringLiteral("bad_policy_subject"));
    // A rule of another tenant is not found.
    seed.exec(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, created_at, updated_at) "
                             "VALUES('C2', ?, 'THEIRS', 't', 1, 1)"),
              {other});
    // The identifier does exist in the table, under the other tenant. Answering as for an unknown
    // one keeps its existence from showing.
    r = run(&VyrnPolicyService::policyMod, R"({"category":"access","policyId":"THEIRS","name":"mine"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.err, QStringLiteral("policy_not_found"));
}

TEST_F(PolicyAdmin, SearchPagesBothCategoriesInMemory)
{
    for (const char* id : {"A1", "A2", "A3"})
        ASSERT_EQ(run(&VyrnPolicyService::policyAdd,
                      obj(QStringLiteral(R"({"category":"access","policyId":"%1","name":"n %1"})").arg(QLatin1String(id)).toUtf8()))
                      .status,
                  200);
    // These rules are created disabled, which gives the enabled filter below a split of three
    // enabled against two disabled.
    for (const char* id : {"R1", "R2"})
        ASSERT_EQ(run(&VyrnPolicyService::policyAdd,
                      obj(QStringLiteral(R"({"category":"rateLimit","policyId":"%1","name":"n %1","direction":"upload",)"
                                         R"("metric":"requests","limitValue":3,"enabled":false})")
                              .arg(QLatin1String(id))
                              .toUtf8()))
                      .status,
                  200);
    // The page index counts from zero. With five rules and four per page, page 1 holds the single
    // leftover and the page count is 2. That leftover is R2, so access rules are listed ahead of
    // rate limits.
    Result r = run(&VyrnPolicyService::policySrh, R"({"pageRow":4,"pageIdx":1})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value("total").toInt(), 5);
    EXPECT_EQ(r.data.value("pageCnt").toInt(), 2);
    const QJsonArray page = r.data.value("rows").toArray();
    ASSERT_EQ(page.size(), 1);
    const QJsonObject row = page[0].toObject();
    EXPECT_EQ(row.value("policyId").toString(), QStringLiteral("R2"));
    // The rule was created without an effect; search reports the fixed value "limit" for it.
    EXPECT_EQ(row.value("effect").toString(), QStringLiteral("limit"));
    EXPECT_TRUE(row.value("id").isString());
    EXPECT_EQ(row.value("limitValue").toInt(), 3);
    // For this requests rule the key is left out altogether instead of being shown as zero.
    EXPECT_FALSE(row.contains("limitBytesPerSec"));
    EXPECT_FALSE(row.value("enabled").toBool());

    // A null enabled and a blank keyword mean no filter, and the string "no" reads as false. "n A"
    // finds the three access names, while "upload" and "allow" occur in no name and match through
    // the direction and the effect.
    struct Case {
        const char* body;
        int total;
    } cases[] = {
        {R"({"enabled":null})", 5},       {R"({"enabled":"no"})", 2},         {R"({"enabled":true})", 3},
        {R"({"category":"rate-limit"})", 2}, {R"({"kw":"n A"})", 3},           {R"({"kw":"   "})", 5},
        {R"({"kw":"upload"})", 2},        {R"({"kw":"allow"})", 3},           {R"({"pageIdx":9})", 5},
    };
    for (const Case& c : cases) {
        r = run(&VyrnPolicyService::policySrh, c.body);
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.data.value("total").toInt(), c.total) << c.body;
    }
    // A page past the end is not an error: the loop above expects status 200 and the full total of
    // 5 for the same body, and only the rows are empty.
    EXPECT_TRUE(run(&VyrnPolicyService::policySrh, R"({"pageIdx":9})").data.value("rows").toArray().isEmpty());

    // The keyword's "%" and "_" are literal.
    ASSERT_EQ(run(&VyrnPolicyService::policyAdd, R"({"category":"access","policyId":"K","name":"x 50%_a y"})").status, 200);
    // K3 differs from K only by an X where K has the underscore. If the underscore acted as a LIKE
    // wildcard, both would match and the total would be 2.
    ASSERT_EQ(run(&VyrnPolicyService::policyAdd, R"({"category":"access","policyId":"K3","name":"x 50%Xa y"})").status,
              200);
    r = run(&VyrnPolicyService::policySrh, R"({"kw":"50%_a"})");
    ASSERT_EQ(r.data.value("total").toInt(), 1) << compact(r.data);
    EXPECT_EQ(r.data.value("rows").toArray().at(0).toObject().value("policyId").toString(), QStringLiteral("K"));

    // The first body has both paging values wrong and expects bad_page_idx, so the index is
    // checked before the page size.
    struct Refusal {
        const char* body;
        const char* err;
    } refusals[] = {{R"({"pageIdx":-1,"pageRow":0})", "bad_page_idx"},
                    {R"({"pageRow":0})", "bad_page_row"},
                    {R"({"pageRow":501})", "bad_page_row"},
                    {R"({"category":"x"})", "bad_category"}};
    for (const Refusal& c : refusals) {
        r = run(&VyrnPolicyService::policySrh, c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.err, QString::fromUtf8(c.err)) << c.body;
    }
    // Together with the refused 501 above, this fixes 500 as the largest page size.
    EXPECT_EQ(run(&VyrnPolicyService::policySrh, R"({"pageRow":500})").status, 200);
}

TEST_F(PolicyAdmin, SystemRowsAreShownAndNeverChanged)
{
    whitelistRow(QStringLiteral("USER-IP-ID-7"));
    // Snapshot of the columns that the update, enable and reorder operations would touch, compared
    // again once all the refusals have run.
    const QString before = cell(QStringLiteral("SELECT policy_version || enabled || priority || updated_at FROM "
                                               "access_policy WHERE policy_id='USER-IP-ID-7'"))
                               .toString();
    const Result r = run(&VyrnPolicyService::policySrh, R"({"category":"access"})");
    // The seeded row is the only one in the table, so index 0 is certain to be it.
    const QJsonObject row = r.data.value("rows").toArray().at(0).toObject();
    EXPECT_TRUE(row.value("systemGenerated").toBool());
    EXPECT_TRUE(row.value("readonly").toBool());
    EXPECT_EQ(row.value("conditions").toObject().value("username").toString(), QStringLiteral("w"));

    // The table is renamed: a refusal that read the database would fail differently.
    seed.exec(QStringLiteral("ALTER TABLE access_policy RENAME TO access_policy_moved"));
    for (Op op : {&VyrnPolicyService::policyDel, &VyrnPolicyService::policyEnable, &VyrnPolicyService::policyReorder,
                  &VyrnPolicyService::policyMod}) {
        // The bodies name the system row in three ways: policyId, id and an entry in items. The
        // extra name and enabled fields give the update and the enable something valid to change,
        // so the refusal is about the identifier.
        for (const char* body : {R"({"category":"access","policyId":"USER-IP-ID-7","name":"x","enabled":false})",
                                 R"({"category":"access","id":"USER-IP-ID-7","name":"x"})",
                                 R"({"category":"access","items":[{"policyId":"USER-IP-ID-7"}]})"}) {
            // Only reorder reads items. To the other operations that body would lack an identifier
            // and be refused for a different reason.
            if (op != &VyrnPolicyService::policyReorder && QByteArray(body).contains("items"))
                continue;
            const Result refused = run(op, body);
            EXPECT_EQ(refused.status, 409) << body;
            EXPECT_EQ(refused.err, QStringLiteral("system_policy_readonly")) << body;
        }
    }
    // The table needs its name back before the comparison below can read the row.
    seed.exec(QStringLiteral("ALTER TABLE access_policy_moved RENAME TO access_policy"));
    EXPECT_EQ(cell(QStringLiteral("SELECT policy_version || enabled || priority || updated_at FROM access_policy "
                                  "WHERE policy_id='USER-IP-ID-7'"))
                  .toString(),
              before);
}

TEST_F(PolicyAdmin, DeleteEnableAndReorder)
{
    for (const char* id : {"A", "B", "C"})
        ASSERT_EQ(run(&VyrnPolicyService::policyAdd,
                      obj(QStringLiteral(R"({"category":"access","policyId":"%1","name":"n"})").arg(QLatin1String(id)).toUtf8()))
                      .status,
                  200);
    // Priority 7 differs from the default of 1000, so the reorder checks can tell a priority that
    // was left alone from one that was written as the default. The old updated_at serves the same
    // purpose for enable.
    seed.exec(QStringLiteral("UPDATE access_policy SET priority=7, updated_at=1"));

    // Deleting an unknown identifier succeeds with deleted false, whereas enabling one answers 404
    // further down.
    Result r = run(&VyrnPolicyService::policyDel, R"({"category":"access","policyId":"X"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(compact(r.data), R"({"category":"access","deleted":false,"policyId":"X"})");
    r = run(&VyrnPolicyService::policyDel, R"({"category":"access","id":"C"})");
    EXPECT_EQ(compact(r.data), R"({"category":"access","deleted":true,"policyId":"C"})");
    r = run(&VyrnPolicyService::policyDel, R"({"category":"access"})");
    EXPECT_EQ(r.err, QStringLiteral("missing_policy_id"));

    r = run(&VyrnPolicyService::policyEnable, R"({"category":"access","policyId":"X"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.err, QStringLiteral("policy_not_found"));
    // The string "disabled" is read as false.
    r = run(&VyrnPolicyService::policyEnable, R"({"category":"access","policyId":"A","enabled":"disabled"})");
    EXPECT_EQ(compact(r.data), R"({"category":"access","enabled":false,"policyId":"A"})");
    // Without an enabled field the operation switches the rule on.
    r = run(&VyrnPolicyService::policyEnable, R"({"category":"access","policyId":"A"})");
    EXPECT_EQ(compact(r.data), R"({"category":"access","enabled":true,"policyId":"A"})");
    // After two switches the version is still 1 while updated_at has moved: unlike an update,
    // enable does not raise policy_version.
    EXPECT_EQ(cell(QStringLiteral("SELECT policy_version || ':' || enabled || ':' || (updated_at > 1) FROM "
                                  "access_policy WHERE policy_id='A'"))
                  .toString(),
              QStringLiteral("1:1:1"));

    // Item by item: the third item fails after the first two were written.
    r = run(&VyrnPolicyService::policyReorder,
            R"({"category":"access","items":[{"policyId":"A","priority":5},{"policyId":"B"},{}]})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.err, QStringLiteral("missing_policy_id"));
    // A keeps its new 5 although the call as a whole was refused, so a caller who gets an error
    // must not assume nothing changed. B went from 7 to 1000, because an item without a priority
    // writes the default and does not keep the old value. Versions stay at 1.
    EXPECT_EQ(cell(QStringLiteral("SELECT group_concat(policy_id || '=' || priority || '/' || policy_version, ',') FROM "
                                  "(SELECT * FROM access_policy ORDER BY policy_id)"))
                  .toString(),
              QStringLiteral("A=5/1,B=1000/1"));
    // An empty items array falls back to the identifier and priority at the top level of the body.
    r = run(&VyrnPolicyService::policyReorder, R"({"category":"access","items":[],"policyId":"B","priority":3})");
    EXPECT_EQ(compact(r.data), R"({"category":"access","updated":1})");
    r = run(&VyrnPolicyService::policyReorder,
            R"({"category":"access","items":[{"id":"A","priority":"2"},{"policyId":"NONE","priority":1},"x"]})");
    EXPECT_EQ(r.err, QStringLiteral("missing_policy_id")) << "a non-object item is an empty one";
    // Text priorities are converted, so "2" is stored as 2. The unknown identifier is passed over
    // without an error, and updated counts only the one rule that was found.
    r = run(&VyrnPolicyService::policyReorder, R"({"category":"access","items":[{"id":"A","priority":"2"},{"policyId":"NONE"}]})");
    EXPECT_EQ(compact(r.data), R"({"category":"access","updated":1})");
    EXPECT_EQ(cell(QStringLiteral("SELECT group_concat(policy_id || '=' || priority, ',') FROM (SELECT * FROM "
                                  "access_policy ORDER BY policy_id)"))
                  .toString(),
              QStringLiteral("A=2,B=3"));
    // The second body has neither items nor a top-level identifier, so the fallback finds nothing
    // and answers missing_policy_id.
    struct Refusal {
        const char* body;
        int status;
        const char* err;
    } refusals[] = {{R"({"items":[{"policyId":"A"}]})", 400, "bad_category"},
                    {R"({"category":"access","items":[]})", 400, "missing_policy_id"},
                    {R"({"category":"access","policyId":"USER-IP-1"})", 409, "system_policy_readonly"}};
    for (const Refusal& c : refusals) {
        r = run(&VyrnPolicyService::policyReorder, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.err, QString::fromUtf8(c.err)) << c.body;
    }
}

// With the table renamed, every operation listed gets past its own checks and fails at its first
// statement on access_policy.
TEST_F(PolicyAdmin, StatementFailuresCarryTheDatabaseText)
{
    seed.exec(QStringLiteral("ALTER TABLE access_policy RENAME TO access_policy_moved"));
    // The prefix tells which step failed. An update reports policy_query_failed because it reads
    // the stored rule before writing. A preview reports an evaluation error and does not fall back
    // to its default allow.
    struct Case {
        Op op;
        const char* body;
        const char* prefix;
    } cases[] = {
        {&VyrnPolicyService::policySrh, R"({})", "policy_query_failed:"},
        {&VyrnPolicyService::policyAdd, R"({"category":"access","name":"x"})", "policy_add_failed:"},
        {&VyrnPolicyService::policyMod, R"({"category":"access","policyId":"A","name":"x"})", "policy_query_failed:"},
        {&VyrnPolicyService::policyDel, R"({"category":"access","policyId":"A"})", "policy_del_failed:"},
        {&VyrnPolicyService::policyEnable, R"({"category":"access","policyId":"A"})", "policy_enable_failed:"},
        {&VyrnPolicyService::policyReorder, R"({"category":"access","policyId":"A"})", "policy_reorder_failed:"},
        {&VyrnPolicyService::policyPreview, R"({"context":{}})", "policy_eval_failed:"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.op, c.body);
        EXPECT_EQ(r.status, 500) << c.body;
        EXPECT_TRUE(r.err.startsWith(QLatin1String(c.prefix))) << r.err.toStdString();
        // Something must follow the prefix, namely the database's own message. The prefixes are
        // plain ASCII, so their byte length equals their length in characters.
        EXPECT_GT(r.err.size(), int(strlen(c.prefix))) << c.prefix;
    }
}

TEST_F(PolicyAdmin, PreviewAnswersTheDecision)
{
    ASSERT_EQ(run(&VyrnPolicyService::policyAdd,
                  R"({"category":"access","policyId":"UP","name":"u","actionKey":"file.upload","effect":"deny",)"
                  R"("subjectType":"user","subjectKey":"alice"})")
                  .status,
              200);
    // Both the action and the user name have to fit the rule UP for the denial to name it.
    Result r = run(&VyrnPolicyService::policyPreview, R"({"context":{"action":"file.upload","username":"alice"}})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.data.value("policyId").toString(), QStringLiteral("UP"));
    EXPECT_EQ(r.data.value("reason").toString(), QStringLiteral("policy_denied"));
    EXPECT_TRUE(r.data.value("preview").toBool());
    // A context that is not an object is not refused. It names no action or user for the stored
    // rule to match, so the answer is the default, without a policyId.
    r = run(&VyrnPolicyService::policyPreview, R"({"context":"x"})");
    EXPECT_EQ(compact(r.data), R"({"auditOnly":false,"effect":"allow","fallbackSource":"default_allow",)"
                               R"("matched":false,"preview":true,"reason":"default_allow"})");
    // The same context that was answered for the administrator is refused here, so preview needs
    // the permission too.
    r = run(&VyrnPolicyService::policyPreview, R"({"context":{"action":"file.upload","username":"alice"}})", &plain);
    EXPECT_EQ(r.status, 403);
}

// Checks the catalog in both directions against the action rule: what it lists is accepted, and
// what the declared and built-in lists contain is listed.
TEST_F(PolicyAdmin, CatalogListsEveryValidActionOnce)
{
    Result r = run(&VyrnPolicyService::policyCatalog, R"({})", &plain);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(r.data.isEmpty());
    r = run(&VyrnPolicyService::policyCatalog, R"({"category":"access"})");
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The array is wrapped in an object because compact() takes only objects.
    EXPECT_EQ(compact(QJsonObject{{"c", r.data.value("categories")}}),
              R"({"c":[{"id":"access","name":"访问控制","table":"access_policy"},)"
              R"({"id":"rateLimit","name":"传输限速","table":"rate_limit_policy"}]})");
    // The subject types here leave out "node", which fits the access rules: create refuses that
    // subject for them and accepts it for a rate limit.
    EXPECT_EQ(compact(r.data.value("conditions").toObject()),
              R"({"directions":["upload","download","crossNode"],"matchFields":["actionKey","sourceIp","timeRange"],)"
              R"("metrics":["requests","bytes"],"subjectTypes":["user","role","group","all"]})");
    EXPECT_EQ(compact(r.data.value("effects").toObject()), R"({"access":["allow","deny","audit"],"rateLimit":["limit"]})");

    const QJsonArray actions = r.data.value("actions").toArray();
    // The wildcard entry comes first, followed by 51 named actions. Adding or removing an action
    // changes this number.
    ASSERT_EQ(actions.size(), 52);
    EXPECT_EQ(compact(actions[0].toObject()), R"({"key":"*","label":"全部操作"})");
    QStringList keys;
    int selfLabelled = 0;
    // Starts at 1 to leave out the wildcard, so keys[n] belongs to actions[n + 1] from here on.
    for (int i = 1; i < actions.size(); ++i) {
        const QJsonObject a = actions[i].toObject();
        keys.append(a.value("key").toString());
        if (a.value("label") == a.value("key"))
            ++selfLabelled;
        // The current key was just appended as keys[i - 1], and its predecessor is keys[i - 2]; at
        // i = 2 those are keys[1] and keys[0]. The first key has no predecessor, hence the guard.
        if (i > 1) {
            EXPECT_LE(QString::compare(keys[i - 2], keys[i - 1], Qt::CaseInsensitive), 0) << keys[i - 1].toStdString();
        }
    }
    // Counts the actions that have no label of their own and show their key instead.
    EXPECT_EQ(selfLabelled, 9);
    EXPECT_EQ(keys.count(QStringLiteral("api.read")), 1);
    EXPECT_FALSE(keys.contains(QStringLiteral("*")));
    // The + 1 undoes the offset between keys and actions. Were the key missing, indexOf would
    // return -1 and the wildcard entry would be compared, which fails the check without reading
    // out of range.
    EXPECT_EQ(compact(actions[keys.indexOf(QStringLiteral("approval.route_action")) + 1].toObject()),
              R"({"key":"approval.route_action","label":"approval.route_action"})");
    // Exactly the keys the action rule accepts.
    QStringList accepted = declaredAuditActions() + builtinPolicyActions();
    // The two lists may overlap, and the size comparison at the end only works on distinct keys.
    accepted.removeDuplicates();
    for (const QString& key : accepted) {
        EXPECT_TRUE(isValidPolicyAction(key));
        EXPECT_TRUE(keys.contains(key)) << key.toStdString();
    }
    for (const QString& key : keys)
        EXPECT_TRUE(isValidPolicyAction(key)) << key.toStdString();
    // All the distinct accepted keys were found in the catalog, so equal sizes leave no room for
    // an extra or a repeated entry.
    EXPECT_EQ(keys.size(), accepted.size());
}

}  // namespace

}  // namespace policy_admin_test
