// The directory's shared lookups: scope of reads and changes, paging members, department ids, level, path and
// subtree depth over broken chains and cycles, leaderships, and the import template.
#include "core/vyrn_common.h"
#include "org/vyrn_org_service.h"
#include "support/org_support.h"
#include "support/test_json.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace org_directory_test {

using zulvas_test::OrgDbTest;

using zulvas_test::json;

// Each test starts with two tenants in force, C1 and C2, one that is not, OFF, an administrator of
// C1 and a platform account. The tests build callers by hand and pass them straight to the service
// or the free lookup functions, so no session or route is involved. Departments are seeded by the
// tests that need them. Seeding errors gather in the seed object and have to be asserted before
// results are trusted.
class DirectoryTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        other = seed.tenant(QStringLiteral("C2"));
        // The id is not kept, because no caller may resolve to this tenant: where its id is asked
        // for, the expected answer is 404 with tenant id 0.
        seed.tenant(QStringLiteral("OFF"), 1);
        adminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        platformId = seed.platformAccount(QStringLiteral("ops"));
        // One check covers the inserts above. A fatal failure in SetUp keeps the test body from
        // running on half a data set.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // The user id stays that of the seeded administrator whatever role is passed. The case that
    // expects 403 for the role "user" therefore shows that the role carried by the caller decides,
    // not the one stored for the account.
    AuthUser tenantCaller(const char* role = "admin", const char* corp = "C1") const
    {
        AuthUser u;
        u.userId = adminId;
        u.tenantId = tenant;
        u.corpId = QString::fromLatin1(corp);
        u.role = QString::fromLatin1(role);
        return u;
    }
    // Tenant id and corp stay at their defaults, so the corp has to come from the request body.
    // The role is "admin" as for a tenant administrator; the plane is what marks this caller as a
    // platform one.
    AuthUser platform() const
    {
        AuthUser u;
        u.userId = platformId;
        u.role = QStringLiteral("admin");
        u.plane = QStringLiteral("platform");
        return u;
    }

    qint64 tenant = 0, other = 0, adminId = 0, platformId = 0;
};

TEST_F(DirectoryTest, ScopeResolvers)
{
    // NoTenant is the ordinary C1 user with the tenant id set to zero afterwards; its corpId still
    // says C1, which must not be enough to get through.
    enum Who { Admin, User, Platform, NoTenant };
    struct Case {
        const char* name;
        bool manage;
        const char* mode;
        Who who;
        const char* body;
        int status;
        const char* err;
        // Expected output, not input. Refusals leave it empty except for the inactive tenant,
        // where the corp is already resolved to OFF before the tenant lookup fails.
        const char* corp;
        qint64 tenantId;
    } cases[] = {
        {"single default corp", false, "single", User, "{}", 200, "", "C1", tenant},
        {"single foreign corp", false, "single", User, R"({"corpId":"C2"})", 403, "permission_denied", "", 0},
        {"caller without tenant", false, "multi", NoTenant, "{}", 403, "permission_denied", "", 0},
        {"multi own corp", false, "multi", User, R"({"corpId":" C1 "})", 200, "", "C1", tenant},
        {"multi foreign corp", false, "multi", User, R"({"corpId":"C2"})", 403, "permission_denied", "", 0},
        {"platform without corp", false, "multi", Platform, "{}", 400, "missing_corp_id", "", 0},
        {"platform inactive tenant", false, "multi", Platform, R"({"corpId":"OFF"})", 404, "tenant_not_found", "OFF",
         0},
        {"platform names tenant", false, "multi", Platform, R"({"corpId":"C2"})", 200, "", "C2", other},
        {"manage needs user:manage", true, "single", User, "{}", 403, "permission_denied", "", 0},
        {"manage single", true, "single", Admin, "{}", 200, "", "C1", tenant},
        {"manage foreign corp", true, "multi", Admin, R"({"corpId":"C2"})", 403, "permission_denied", "", 0},
        {"manage platform", true, "multi", Platform, R"({"corpId":"C2"})", 200, "", "C2", other},
        {"manage platform default corp", true, "multi", Platform, "{}", 400, "missing_corp_id", "", 0},
    };
    for (const Case& c : cases) {
        // The mode changes from case to case, so it is set before the service for that case is
        // constructed from the config.
        config.tenant.mode = QString::fromLatin1(c.mode);
        AuthUser caller = c.who == Platform ? platform() : tenantCaller(c.who == Admin ? "admin" : "user");
        if (c.who == NoTenant)
            caller.tenantId = 0;
        VyrnOrgService service(config, db());
        QString corp;
        // Corp and tenant id start empty and zero, and the refusal rows expect them so. A resolver
        // that wrote the tenant id before refusing would fail here.
        qint64 tenantId = 0;
        QString err;
        int status = 0;
        const bool ok = c.manage ? service.resolveManageScope(caller, json(c.body), &corp, &tenantId, &err, &status)
                                 : service.resolveDirectoryScope(caller, json(c.body), &corp, &tenantId, &err, &status);
        EXPECT_EQ(ok, c.status == 200) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err.toStdString(), c.err) << c.name;
        EXPECT_EQ(corp.toStdString(), c.corp) << c.name;
        EXPECT_EQ(tenantId, c.tenantId) << c.name;
    }
    // Without a tenant output the tenant lookup is skipped.
    config.tenant.mode = QStringLiteral("multi");
    QString corp;
    QString err;
    // The same body gave 404 in the table above. Here both the tenant and the status pointers are
    // null, so the resolver has to accept missing outputs and answer with the corp alone.
    EXPECT_TRUE(VyrnOrgService(config, db()).resolveDirectoryScope(platform(), json(R"({"corpId":"OFF"})"), &corp,
                                                                   nullptr, &err, nullptr));
    EXPECT_EQ(corp, QStringLiteral("OFF"));
}

TEST(DirectoryPaging, PageMembers)
{
    // Text that is no whole number falls back to the defaults, index 0 and 25 rows, without an
    // error: "abc" and 10.5 both give 25. A whole number out of range is an error instead and
    // reads as 0 for rows: 500 passes, while 501 and 0 do not.
    struct Case {
        const char* body;
        int idx;
        int row;
        const char* err;  // the error left after reading both, as the routes do
    } cases[] = {
        {"{}", 0, 25, ""},
        {R"({"pageIdx":3,"pageRow":500})", 3, 500, ""},
        {R"({"pageIdx":"2","pageRow":" 40 "})", 2, 40, ""},
        {R"({"pageIdx":"x","pageRow":"abc"})", 0, 25, ""},
        {R"({"pageIdx":1.5,"pageRow":10.5})", 0, 25, ""},
        {R"({"pageRow":501})", 0, 0, "bad_page_row"},
        {R"({"pageRow":"0"})", 0, 0, "bad_page_row"},
        {R"({"pageRow":0})", 0, 0, "bad_page_row"},
        {R"({"pageIdx":-1})", 0, 25, "bad_page_idx"},
        {R"({"pageIdx":-1,"pageRow":900})", 0, 0, "bad_page_row"},
    };
    for (const Case& c : cases) {
        QString err;
        // Both readers share one error string, and the order matters. With pageIdx -1 and pageRow
        // 900 the first call leaves bad_page_idx and the second replaces it with bad_page_row.
        // With pageIdx -1 alone the second call returns 25 and must leave the earlier error
        // standing.
        const int idx = readOrgPageIdx(json(c.body), &err);
        const int row = readOrgPageRow(json(c.body), &err);
        EXPECT_EQ(idx, c.idx) << c.body;
        EXPECT_EQ(row, c.row) << c.body;
        EXPECT_EQ(err.toStdString(), c.err) << c.body;
    }
}

TEST(DirectoryIds, DepartmentIdAndPattern)
{
    EXPECT_EQ(departmentIdForCode(QStringLiteral("Sales")), QStringLiteral("dept_Sales"));
    // The ends are trimmed first, then the ampersand and the inner space each become an
    // underscore: " R&D 2 " turns into "R&D 2" and then "R_D_2".
    EXPECT_EQ(departmentIdForCode(QStringLiteral(" R&D 2 ")), QStringLiteral("dept_R_D_2"));
    // Different codes can share one id, so an id cannot be turned back into a code or used as
    // proof that two codes are equal.
    EXPECT_EQ(departmentIdForCode(QStringLiteral("a.b")), departmentIdForCode(QStringLiteral("a_b")));
    EXPECT_EQ(departmentIdForCode(QStringLiteral("  ")), QStringLiteral("dept_root"));
}

TEST_F(DirectoryTest, LevelPathAndDepthOverBrokenChainsAndCycles)
{
    const QString c1 = QStringLiteral("C1");
    seed.department(tenant, c1, "top", "Top");
    seed.department(tenant, c1, "mid", "Mid", "top");
    seed.department(tenant, c1, "leaf", "Leaf", "mid");
    // Status 9 retires the department. It breaks the chain for the two orphans below, which are
    // themselves in force.
    seed.department(tenant, c1, "gone", "Gone", "top", 9);
    seed.department(tenant, c1, "orphan", "Orphan", "gone");
    seed.department(tenant, c1, "orphan2", "Orphan2", "orphan");
    // x names y as its parent before y exists, and y then names x, which closes a loop of two. The
    // department below named self is the shortest loop, its own parent.
    seed.department(tenant, c1, "x", "X", "y");
    seed.department(tenant, c1, "y", "Y", "x");
    seed.department(tenant, c1, "self", "Self", "self");
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    // A level above 0 needs an unbroken chain to a root: leaf counts leaf, mid, top and gets 3. A
    // chain that breaks or loops gives level 0 but still found, since the department itself
    // exists. The path keeps what was collected before the walk stopped, so orphan2 yields
    // "Orphan/Orphan2" and x yields "Y/X". Only a loop sets the error.
    struct Case {
        const char* code;
        int level;
        bool found;
        const char* err;
        const char* path;
    } cases[] = {
        {"top", 1, true, "", "Top"},
        {" leaf ", 3, true, "", "Top/Mid/Leaf"},
        {"gone", 0, false, "", ""},
        {"orphan2", 0, true, "", "Orphan/Orphan2"},
        {"x", 0, true, "department_cycle:x", "Y/X"},
        {"self", 0, true, "department_cycle:self", "Self"},
        {"", 0, false, "", ""},
        {"missing", 0, false, "", ""},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so the check fails if departmentLevel
        // leaves the flag unwritten.
        bool found = !c.found;
        QString err;
        EXPECT_EQ(departmentLevel(db(), tenant, QString::fromLatin1(c.code), &found, &err), c.level) << c.code;
        EXPECT_EQ(found, c.found) << c.code;
        EXPECT_EQ(err.toStdString(), c.err) << c.code;
        EXPECT_EQ(departmentPath(db(), tenant, QString::fromLatin1(c.code)).toStdString(), c.path) << c.code;
    }
    EXPECT_EQ(departmentLevel(db(), other, QStringLiteral("top")), 0) << "another tenant sees nothing";

    QString err;
    EXPECT_EQ(departmentSubtreeDepth(db(), tenant, QStringLiteral("leaf"), 3, &err), 3);
    // The number passed in is the level the starting department is to have, and the result is the
    // level of its deepest descendant: top at 3 puts mid at 4 and leaf at 5. The retired child
    // ends its branch, otherwise orphan2 would make it 6.
    EXPECT_EQ(departmentSubtreeDepth(db(), tenant, QStringLiteral("top"), 3, &err), 5);
    EXPECT_TRUE(err.isEmpty());
    // Starting at the retired department itself is allowed: gone at 2, orphan at 3, orphan2 at 4.
    EXPECT_EQ(departmentSubtreeDepth(db(), tenant, QStringLiteral("gone"), 2, &err), 4)
        << "children of a retired department are still walked; orphans are in force";
    for (const char* code : {"x", "self"}) {
        // Walking down from x reaches y and then x again. Depth 0 cannot be a real result for a
        // start level of 1, so callers can tell it from an answer, and the error names the code.
        EXPECT_EQ(departmentSubtreeDepth(db(), tenant, QString::fromLatin1(code), 1, &err), 0) << code;
        EXPECT_EQ(err, QStringLiteral("department_cycle:%1").arg(QLatin1String(code))) << code;
    }
}

TEST_F(DirectoryTest, SubtreeDepthStopsPastTheDeepestLevel)
{
    // A chain far deeper than any mutation allows: the walk answers a depth past the limit without descending it all.
    QString parent;
    // The first department gets the empty parent and becomes the root; each later one hangs below
    // the one before, up to d39.
    for (int i = 0; i < 40; ++i) {
        const QString code = QStringLiteral("d%1").arg(i);
        seed.department(tenant, QStringLiteral("C1"), code, code, parent);
        parent = code;
    }
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    QString err;
    const int depth = departmentSubtreeDepth(db(), tenant, QStringLiteral("d0"), 1, &err);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    // Only a lower bound is checked, because the walk may stop early. The empty error above
    // matters as well: a chain that is merely too long must not be reported as a cycle.
    EXPECT_GT(depth, kMaxDepartmentLevel);
    // Short enough to be counted exactly: d35 at level 1 puts d39 at level 5.
    EXPECT_EQ(departmentSubtreeDepth(db(), tenant, QStringLiteral("d35"), 1, &err), 5);
}

TEST_F(DirectoryTest, LeadershipsAndTemplate)
{
    const qint64 lead = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("lead"));
    seed.department(tenant, QStringLiteral("C1"), "top", "Top");
    // The 4 is the leader revision, which is read back below; the last number takes part in the
    // ordering.
    seed.department(tenant, QStringLiteral("C1"), "b", "Beta", "top", 0, lead, 4, 2);
    seed.department(tenant, QStringLiteral("C1"), "a", "Alpha", "top", 0, lead, 1, 2);
    seed.department(tenant, QStringLiteral("C1"), "z", "Zed", "top", 0, lead, 1, 1);
    // Led by the same user but retired, so it must be missing from the three results.
    seed.department(tenant, QStringLiteral("C1"), "old", "Old", "top", 9, lead);
    QString err;
    const QJsonArray led = VyrnOrgService::departmentLeaderships(db(), tenant, lead, &err);
    ASSERT_EQ(led.size(), 3) << err.toStdString();
    QStringList order;
    for (const QJsonValue& v : led)
        order << v.toObject().value("deptCode").toString();
    // z comes before a although both have revision 1, because its last number is 1 and not 2. Beta
    // and Alpha tie on that number, and a must precede b.
    EXPECT_EQ(order, (QStringList{"z", "a", "b"}));
    const QJsonObject beta = led.at(2).toObject();
    // Compared as a JSON value, not through toString, so that a revision sent as a number would
    // fail.
    EXPECT_EQ(beta.value("leaderRevision"), QJsonValue(QStringLiteral("4")));
    EXPECT_EQ(beta.value("departmentPath").toString(), QStringLiteral("Top/Beta"));
    EXPECT_EQ(beta.value("departmentId").toString(), QStringLiteral("dept_b"));
    EXPECT_EQ(beta.value("parentDeptCode").toString(), QStringLiteral("top"));
    EXPECT_TRUE(VyrnOrgService::departmentLeaderships(db(), tenant, adminId, &err).isEmpty());

    VyrnOrgService service(config, db());
    int status = 0;
    const QJsonObject tpl = service.directoryTemplate(tenantCaller(), {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    const QJsonArray columns = tpl.value("columns").toArray();
    // The number and the order of columns are both fixed here, as a title is looked up by its
    // position below.
    ASSERT_EQ(columns.size(), 16);
    QStringList required;
    for (const QJsonValue& v : columns) {
        if (v.toObject().value("required").toBool())
            required << v.toObject().value("key").toString();
    }
    EXPECT_EQ(required, (QStringList{"username", "password", "confirmPassword"}));
    EXPECT_EQ(columns.at(13).toObject().value("title").toString(), QStringLiteral("IP 白名单"));
    // A refusal returns an empty object and overwrites the status left at 200 by the call before.
    EXPECT_TRUE(service.directoryTemplate(tenantCaller("user"), {}, &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
}

}  // namespace org_directory_test
