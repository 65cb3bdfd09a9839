// The administration frame: which corp and tenant a call acts on, who may act, and how paging, numbers and record
// keys are read from a body. One table per helper; the tenant lookups run on a real project-schema database.
#include "admin/vyrn_admin_service.h"
#include "audit/vyrn_audit.h"
#include "support/org_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

// Checks the administration helpers row by row: each table row gives a caller, a node
// configuration or a JSON body, together with the exact value, error code and status expected. The
// corp and role gates run on a service with an unconnected database, so they have to decide from
// the caller, the configuration and the body alone. The tenant lookups use a seeded database
// holding one live and one deleted tenant.
AuthUser platformCaller()
{
    AuthUser u;
    u.userId = 1;
    u.role = QStringLiteral("admin");
    u.plane = QStringLiteral("platform");
    return u;
}

// Tenant 3 is a fixed number with no row behind it. The lookup test relies on this to tell the
// caller's own tenant id from one found in the database.
AuthUser roleCaller(const char* corp, const char* role)
{
    AuthUser u;
    u.userId = 7;
    u.tenantId = 3;
    u.corpId = QString::fromLatin1(corp);
    u.role = QString::fromLatin1(role);
    return u;
}

// On a single node the platform plane gives no administration rights, even for the node's own
// corp. The rows using this caller pin that down.
AuthUser platformPlaneAccount(const char* corp)
{
    AuthUser u = platformCaller();
    u.corpId = QString::fromLatin1(corp);
    return u;
}

VyrnConfig configFor(const char* mode, const char* corp)
{
    VyrnConfig c;
    c.tenant.mode = QString::fromLatin1(mode);
    c.tenant.corpId = QString::fromLatin1(corp);
    return c;
}

// Status starts at 0, so a 200 in a comparison was written by the gate itself.
struct Outcome {
    bool ok = false;
    QString corp;
    QString err;
    int status = 0;
};

TEST(AdminFrame, CorpResolutionAndTheCorpAdministratorGate)
{
    // Each row states both gates' results because requireCorpAdmin adds a role check to the corp
    // resolution. A refused corp gives the same refusal from both. They differ in the two rows
    // where the corp is accepted but the caller is not its administrator: resolveCorpId gives
    // corp-a with 200, requireCorpAdmin gives permission_denied with 403.
    struct Case {
        const char* name;
        AuthUser caller;
        const char* mode;
        const char* configCorp;
        QJsonObject body;
        const char* resolved;  // the corp, or the refusal code
        int resolveStatus;
        const char* adminResult;  // requireCorpAdmin: the corp, or the refusal code
        int adminStatus;
    } cases[] = {
        {"platform admin names any corp, unchecked", platformCaller(), "multi", "", {{"corpId", "c2"}}, "c2", 200, "c2",
         200},
        {"platform admin naming nothing", platformCaller(), "multi", "", {}, "missing_corp_id", 400, "missing_corp_id",
         400},
        {"a number is no corp id", platformCaller(), "multi", "", {{"corpId", 7}}, "missing_corp_id", 400,
         "missing_corp_id", 400},
        {"tenant admin of a multi node must name its corp", roleCaller("corp-a", "admin"), "multi", "", {},
         "missing_corp_id", 400, "missing_corp_id", 400},
        {"tenant admin naming its corp", roleCaller("corp-a", "admin"), "multi", "", {{"corpId", "corp-a"}},
         "corp-a", 200, "corp-a", 200},
        {"the corp id is not trimmed", roleCaller("corp-a", "admin"), "multi", "", {{"corpId", " corp-a"}},
         "forbidden", 403, "forbidden", 403},
        {"single node falls back on the configured corp", roleCaller("corp-a", "admin"), "single", "corp-a", {},
         "corp-a", 200, "corp-a", 200},
        {"single node of another corp", roleCaller("corp-a", "admin"), "single", "corp-x", {{"corpId", "corp-a"}},
         "forbidden", 403, "forbidden", 403},
        {"tenant user naming another corp", roleCaller("corp-a", "user"), "multi", "", {{"corpId", "corp-b"}},
         "forbidden", 403, "forbidden", 403},
        {"tenant user of a single node naming another corp", roleCaller("corp-a", "user"), "single", "corp-a",
         {{"corpId", "corp-b"}}, "forbidden", 403, "forbidden", 403},
        {"tenant user of its own corp is no administrator", roleCaller("corp-a", "user"), "multi", "",
         {{"corpId", "corp-a"}}, "corp-a", 200, "permission_denied", 403},
        {"platform-plane admin of a single node, other corp", platformPlaneAccount("corp-z"), "single", "corp-a",
         {{"corpId", "corp-a"}}, "forbidden", 403, "forbidden", 403},
        {"platform-plane admin of a single node, same corp", platformPlaneAccount("corp-a"), "single", "corp-a",
         {{"corpId", "corp-a"}}, "corp-a", 200, "permission_denied", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default-constructed database is not connected, so the platform administrator's c2
        // can only be accepted without looking it up.
        VyrnAdminService service(configFor(c.mode, c.configCorp), QSqlDatabase());
        // Starts a fresh Outcome for each call, so the second gate cannot pass on values left by
        // the first.
        const auto run = [&](bool admin) {
            Outcome o;
            o.ok = admin ? service.requireCorpAdmin(c.caller, c.body, &o.corp, &o.err, &o.status)
                         : service.resolveCorpId(c.caller, c.body, &o.corp, &o.err, &o.status);
            return o;
        };
        for (const bool admin : {false, true}) {
            const Outcome o = run(admin);
            // One column holds either the corp or the refusal code, and the expected status
            // decides below which output it is compared with.
            const QString expected = QString::fromLatin1(admin ? c.adminResult : c.resolved);
            const int expectedStatus = admin ? c.adminStatus : c.resolveStatus;
            EXPECT_EQ(o.status, expectedStatus) << (admin ? "requireCorpAdmin" : "resolveCorpId");
            if (expectedStatus == 200) {
                EXPECT_TRUE(o.ok);
                EXPECT_EQ(o.corp, expected);
                EXPECT_TRUE(o.err.isEmpty());
            } else {
                EXPECT_FALSE(o.ok);
                EXPECT_EQ(o.err, expected);
            }
        }
        // Both outputs are optional.
        EXPECT_EQ(service.resolveCorpId(c.caller, c.body, nullptr, nullptr, nullptr), c.resolveStatus == 200);
    }
}

TEST(AdminFrame, PlatformAndNodeSecurityGates)
{
    // An empty code means the gate lets the caller through. The two gates part on the
    // administrator of a single node's configured corp, who is refused as platform administrator
    // but accepted for node security.
    struct Case {
        const char* name;
        AuthUser caller;
        const char* mode;
        const char* configCorp;
        QJsonObject body;
        const char* platformErr;  // requirePlatformAdmin
        const char* securityErr;  // requireNodeSecurityAdmin
        int securityStatus;
    } cases[] = {
        {"platform admin of a multi node", platformCaller(), "multi", "", {}, "", "", 200},
        {"tenant admin of a multi node", roleCaller("corp-a", "admin"), "multi", "", {{"corpId", "corp-a"}},
         "permission_denied", "permission_denied", 403},
        {"platform-plane admin of a single node", platformPlaneAccount("corp-a"), "single", "corp-a", {},
         "permission_denied", "permission_denied", 403},
        {"tenant admin of the configured corp", roleCaller("corp-a", "admin"), "single", "corp-a", {},
         "permission_denied", "", 200},
        {"tenant admin of another corp", roleCaller("corp-a", "admin"), "single", "corp-x", {}, "permission_denied",
         "forbidden", 403},
        {"tenant user of the configured corp", roleCaller("corp-a", "user"), "single", "corp-a", {},
         "permission_denied", "permission_denied", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VyrnAdminService service(configFor(c.mode, c.configCorp), QSqlDatabase());
        QString err;
        int status = 0;
        // The first character of an empty code is the terminating zero, so the negation expects
        // true exactly when no refusal is listed.
        EXPECT_EQ(service.requirePlatformAdmin(c.caller, &err, &status), !*c.platformErr);
        EXPECT_EQ(err, QString::fromLatin1(c.platformErr));
        EXPECT_EQ(status, *c.platformErr ? 403 : 200);
        // Without this the refusal from the first gate would still be in err when the second one
        // accepts, as it does for the tenant administrator of the configured corp.
        err.clear();
        status = 0;
        EXPECT_EQ(service.requireNodeSecurityAdmin(c.caller, c.body, &err, &status), !*c.securityErr);
        EXPECT_EQ(err, QString::fromLatin1(c.securityErr));
        EXPECT_EQ(status, c.securityStatus);
    }
}

TEST(AdminFrame, PagingArgumentsAreJsonIntegersInRange)
{
    // Values of the wrong type or with a fraction fall back to page 0 and 25 rows without an
    // error, while integers out of range are refused. 1e3 is a JSON integer, 1000, and fails for
    // being above 500. A refused index returns 0, the same as a valid first page, so only the
    // error tells them apart.
    struct Case {
        const char* body;
        int idx;
        int row;
        const char* err;
    } cases[] = {
        {"{}", 0, 25, ""},
        {R"({"pageIdx":3,"pageRow":500})", 3, 500, ""},
        {R"({"pageRow":1})", 0, 1, ""},
        {R"({"pageIdx":"2","pageRow":"5"})", 0, 25, ""},
        {R"({"pageIdx":1.5,"pageRow":10.5})", 0, 25, ""},
        {R"({"pageIdx":null,"pageRow":true})", 0, 25, ""},
        {R"({"pageIdx":-1})", 0, 25, "bad_page_idx"},
        {R"({"pageRow":0})", 0, 0, "bad_page_row"},
        {R"({"pageRow":501})", 0, 0, "bad_page_row"},
        {R"({"pageRow":1e3})", 0, 0, "bad_page_row"},
        {R"({"pageIdx":-1,"pageRow":0})", 0, 0, "bad_page_row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const QJsonObject body = QJsonDocument::fromJson(c.body).object();
        // Both helpers write to this one string. A valid row count leaves an earlier bad_page_idx
        // in place, but when both are bad the row count is read last and its code remains.
        QString err;
        EXPECT_EQ(adminPageIdx(body, &err), c.idx);
        EXPECT_EQ(adminPageRow(body, &err), c.row);
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        EXPECT_EQ(adminPageRow(body, nullptr), c.row);
    }
}

TEST(AdminFrame, NumbersAndRecordKeysFromABody)
{
    // Strings must be whole decimal integers once trimmed, so "1e3" gives -1 although the JSON
    // number 1e3 gives 1000. Number fractions are cut off: 2.9 becomes 2. 9007199254740993 is 2^53
    // + 1, which a double cannot hold, so it survives only if the string is parsed as an integer.
    struct NumberCase {
        const char* body;
        qint64 value;
    } numbers[] = {
        {R"({"v":" 1024 "})", 1024},
        {R"({"v":"1e3"})", -1},
        {R"({"v":1e3})", 1000},
        {R"({"v":2147483648})", 2147483648LL},
        {R"({"v":"9007199254740993"})", 9007199254740993LL},
        {R"({"v":-5})", -5},
        {R"({"v":2.9})", 2},
        {R"({"v":"-7"})", -7},
        {R"({"v":"12x"})", -1},
        {R"({"v":""})", -1},
        {R"({"v":true})", -1},
        {R"({"v":null})", -1},
        {R"({"v":[1]})", -1},
        {R"({"v":{"n":1}})", -1},
        {"{}", -1},
    };
    for (const NumberCase& c : numbers) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(jsonInt64OrMinusOne(QJsonDocument::fromJson(c.body).object(), QStringLiteral("v")), c.value);
    }

    // The id field wins when it holds text or a number. When it is blank, a boolean or null, the
    // username or userId takes its place. Text is trimmed and numbers are cut to integers, so 42.9
    // becomes 42, and an object yields no key.
    struct KeyCase {
        const char* body;
        const char* key;
    } keys[] = {
        {R"({"id":"   ","username":"bob"})", "bob"},
        {R"({"id":42})", "42"},
        {R"({"id":42.9})", "42"},
        {R"({"id":" u-1 ","username":"bob"})", "u-1"},
        {R"({"id":true,"username":"","userId":7})", "7"},
        {R"({"id":null,"userId":" 8 "})", "8"},
        {R"({"username":{"a":1}})", ""},
        {"{}", ""},
    };
    for (const KeyCase& c : keys) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(bodyRecordId(QJsonDocument::fromJson(c.body).object()), QString::fromLatin1(c.key));
    }

    // The backslash, the percent sign and the underscore each get a backslash in front, so LIKE
    // matches them as plain characters, and the outer percent signs allow a match anywhere. In
    // SQLite the escapes work only if the query names the backslash in an ESCAPE clause.
    EXPECT_EQ(likeContainsPattern(QStringLiteral("a\\b%c_d")), QStringLiteral("%a\\\\b\\%c\\_d%"));
}

class AdminTenantLookup : public zulvas_test::OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        config.tenant.mode = QStringLiteral("multi");
        live = seed.tenant(QStringLiteral("corp-a"));
        // The second argument marks this tenant as deleted, so its row exists but must not be
        // found.
        deleted = seed.tenant(QStringLiteral("corp-gone"), 1);
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    qint64 live = 0;
    qint64 deleted = 0;
};

TEST_F(AdminTenantLookup, LiveTenantsOnlyAndTheCallersOwnTenant)
{
    // A success expects status 0 because resolveTenantId writes a status only when it refuses,
    // unlike the corp gates above, which write 200.
    struct Case {
        const char* name;
        AuthUser caller;
        const char* corp;
        bool useLive;  // expected id is the live tenant's; otherwise the caller's own (or none)
        bool ok;
        const char* err;
        int status;
    } cases[] = {
        {"platform admin, live corp", platformCaller(), "corp-a", true, true, "", 0},
        {"platform admin, deleted corp", platformCaller(), "corp-gone", false, false, "corp_not_found", 404},
        {"platform admin, unknown corp", platformCaller(), "corp-x", false, false, "corp_not_found", 404},
        {"tenant admin keeps its own tenant", roleCaller("corp-x", "admin"), "corp-x", false, true, "", 0},
        {"tenant plane without a tenant", roleCaller("corp-a", "admin"), "corp-a", false, false,
         "missing_tenant_id", 403},
    };
    // Taken by non-const reference because one row's caller is altered below.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // roleCaller() sets tenant 3 every time, so this row has to clear it to reach the
        // missing_tenant_id refusal.
        if (QByteArray(c.name) == "tenant plane without a tenant")
            c.caller.tenantId = 0;
        // No lookup yields -9, so finding it afterwards shows that a refusal left the output
        // untouched.
        qint64 id = -9;
        QString err;
        int status = 0;
        // The tenant administrator's corp-x has no tenant row, yet the call succeeds with id 3.
        // For that caller the id comes from the account, not from a search by corp.
        EXPECT_EQ(resolveTenantId(db(), config, c.caller, QString::fromLatin1(c.corp), &id, &err, &status), c.ok);
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        EXPECT_EQ(status, c.status);
        if (c.ok)
            EXPECT_EQ(id, c.useLive ? live : c.caller.tenantId);
        else
            EXPECT_EQ(id, -9);
    }

    QString err;
    int status = 0;
    EXPECT_EQ(tenantIdForCorp(db(), QStringLiteral("corp-a"), &err, &status), live);
    EXPECT_EQ(status, 0) << "a found tenant leaves the status alone";
    // The id 0 stands for "no tenant", and a deleted one is reported just like an unknown one.
    EXPECT_EQ(tenantIdForCorp(db(), QStringLiteral("corp-gone"), &err, &status), 0);
    EXPECT_EQ(err, QStringLiteral("corp_not_found"));
    EXPECT_EQ(status, 404);
    err.clear();
    // A lookup that cannot run must not look like an unknown corp: it gives 500 with its own code
    // instead of 404. Only the prefix is compared, as the detail after the colon is not fixed.
    EXPECT_EQ(tenantIdForCorp(QSqlDatabase(), QStringLiteral("corp-a"), &err, &status), 0);
    EXPECT_TRUE(err.startsWith(QStringLiteral("tenant_lookup_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    // Without an error output the failed lookup still refuses.
    qint64 id = 0;
    EXPECT_FALSE(resolveTenantId(db(), config, platformCaller(), QStringLiteral("corp-x"), &id, nullptr, nullptr));
}

}  // namespace
