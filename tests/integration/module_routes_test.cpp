// The three module administration routes through the real zulvas-drogon on a multi-tenant node with the default
// module settings: the declared rows, the gate's refusals, body and query handling, and the operations' replies.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace module_routes_test {

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kAdminLogin;
// Paths used only by these tests; the login and health paths come from server_api.
constexpr char kCapabilities[] = "/api/v2/admin/modules/capabilities";
constexpr char kEvents[] = "/api/v2/admin/modules/events/search";
using server_api::kHealth;

// Shares one running server, its database and three sign-in tokens among the tests of a suite, as
// starting a server per test would be slow. Rows written by one test stay visible to the next, so
// the tests compare counts before and after instead of assuming an empty table. GoogleTest runs
// the suite setup again for the derived ModuleRouteRefusals, which gets its own server.
class ModuleRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        server_ = new LoginServer;
        // Setup problems are collected here as text, and SetUp asserts that it is empty. That way
        // the tests report the cause instead of failing later on a missing token.
        failure_ = new std::string;
        // An early return leaves the token pointers unassigned for this suite, so failure_ has to
        // be checked before they are used.
        if (!server_->initialise(QStringLiteral("multi"), failure_))
            return;
        server_->addUser(QStringLiteral("bob"), QStringLiteral("Bob-pass1"));
        if (!server_->start(failure_))
            return;
        // Module events are written by the delivering services; here they are seeded directly.
        for (int i = 1; i <= 25; ++i)
            scalar(QStringLiteral("INSERT INTO module_audit_event(corp_id, tenant_id, module_key, event_type, status, "
                                  "details_json, created_at) SELECT corp_id, id, ?, 'archive.task.skipped', "
                                  "'success', '{}', ? FROM tenant_corp WHERE corp_id=?"),
                   {i % 5 == 0 ? QStringLiteral("antivirus") : QStringLiteral("archive"), 1700000000 + i,
                    server_->corpId()});
        // The sign-ins need the running server, so they come after start(). boot-admin holds the
        // module permission in the tenant; bob is an ordinary account without it.
        admin_ = new QString(tenantLogin("boot-admin", LoginServer::kBootstrapPassword));
        bob_ = new QString(tenantLogin("bob", "Bob-pass1"));
        // The same account name signs in through the administration login without a corpId, which
        // gives a platform token instead of a tenant one. A refused sign-in leaves an empty token,
        // which SetUp catches.
        const auto r = httptest::apiCall(server_->port(), "POST", kAdminLogin,
                                         R"({"username":"boot-admin","passwd":"Boot-pass1"})", QString());
        platform_ = new QString(r.body.value("data").toObject().value("token").toString());
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete failure_;
        delete admin_;
        delete bob_;
        delete platform_;
        server_ = nullptr;
    }
    // The order matters: failure_ is asserted first, and since a failed ASSERT leaves the
    // function, the token pointers are dereferenced only after a complete setup.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(admin_->isEmpty());
        ASSERT_FALSE(bob_->isEmpty());
        ASSERT_FALSE(platform_->isEmpty());
    }
    // Builds the JSON body by joining strings, so the user name and password must not contain
    // characters that JSON would need escaped.
    static QString tenantLogin(const char* user, const char* password)
    {
        const auto r = httptest::apiCall(server_->port(), "POST", kLogin,
                                         std::string(R"({"username":")") + user + R"(","passwd":")" + password +
                                             R"(","corpId":")" + server_->corpId().toStdString() + "\"}",
                                         QString());
        const QString token = r.body.value("data").toObject().value("token").toString();
        // Appends rather than assigns, so if both tenant sign-ins are refused, both replies appear
        // in the message.
        if (token.isEmpty())
            *failure_ += std::string("sign-in of ") + user + " refused: " + std::to_string(r.status) + " " + r.raw;
        return token;
    }
    // Opens the server's database file directly, beside the running server, and binds the values
    // to the question marks in order. An SQL error is recorded as a non-fatal failure, so the
    // caller carries on with whatever value came back. The setup also uses it for inserts and
    // ignores the result.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        LoginTestDb db(server_->dbPath());
        QString err;
        const QVariant v = db.exec(sql, values, &err);
        if (!err.isEmpty())
            ADD_FAILURE() << err.toStdString();
        return v;
    }
    // Counts audit records of one type, or all of them when no type is given.
    static int auditRows(const char* eventType = nullptr)
    {
        return eventType ? scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"),
                                  {QString::fromLatin1(eventType)})
                               .toInt()
                         : scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt();
    }
    static httptest::ApiReply call(const char* method, const std::string& target, const std::string& body,
                                   const QString& token)
    {
        return httptest::apiCall(server_->port(), method, target, body, token);
    }
    static std::string dump(const httptest::ApiReply& r) { return std::to_string(r.status) + " " + r.raw; }

    static LoginServer* server_;
    static std::string* failure_;
    static QString* admin_;
    static QString* bob_;
    static QString* platform_;
};

LoginServer* ModuleRoutes::server_ = nullptr;
std::string* ModuleRoutes::failure_ = nullptr;
QString* ModuleRoutes::admin_ = nullptr;
QString* ModuleRoutes::bob_ = nullptr;
QString* ModuleRoutes::platform_ = nullptr;

// Checks the complete reply for a node with default settings, and that the route answers alike for
// GET and for POST with an empty body.
TEST_F(ModuleRoutes, CapabilitiesOfTheDefaultNodeForGetAndPost)
{
    // Taken after the suite's sign-ins, so any records those wrote are already part of the
    // starting count.
    const int auditBefore = auditRows();
    for (const char* method : {"GET", "POST"}) {
        const auto r = call(method, kCapabilities, "", *admin_);
        ASSERT_EQ(r.status, 200) << dump(r);
        const QJsonObject data = r.body.value("data").toObject();
        EXPECT_EQ(data.value("corpId").toString(), server_->corpId());
        EXPECT_TRUE(data.value("tenantId").isString());
        const QJsonArray modules = data.value("modules").toArray();
        ASSERT_EQ(modules.size(), 5);
        // The three arrays are read by the same index, so row i here is module i of the reply. The
        // order of the modules is part of what is checked.
        const char* keys[] = {"antivirus", "quantum_crypto", "blockchain_log", "archive", "watermark_preview"};
        const char* states[] = {"enabled", "misconfigured", "enabled", "misconfigured", "enabled"};
        const char* reasons[] = {"module_ready", "external_integration_not_connected", "module_ready",
                                 "module_config_missing", "module_ready"};
        for (int i = 0; i < 5; ++i) {
            const QJsonObject m = modules[i].toObject();
            EXPECT_EQ(m.value("moduleKey").toString(), QLatin1String(keys[i]));
            EXPECT_EQ(m.value("effectiveState").toString(), QLatin1String(states[i]));
            EXPECT_EQ(m.value("effectiveReason").toString(), QLatin1String(reasons[i]));
            // Compares the JSON values themselves, so the module's tenantId must also be a string,
            // as in the enclosing object.
            EXPECT_EQ(m.value("tenantId"), data.value("tenantId"));
        }
    }
    // No row names an audit action: a successful call writes no audit record.
    EXPECT_EQ(call("POST", kEvents, "{}", *admin_).status, 200);
    // Covers three successful calls: the two capability requests of the loop and the event search.
    EXPECT_EQ(auditRows(), auditBefore);
}

// Works on the 25 seeded events. Numbers divisible by 5 belong to antivirus (5, 10, 15, 20, 25),
// which makes 5 events, and the other 20 belong to archive.
TEST_F(ModuleRoutes, EventSearchTakesItsMembersFromTheQueryOrTheBody)
{
    auto r = call("GET", std::string(kEvents) + "?moduleKey=antivirus&pageIdx=1&pageRow=2", "", *admin_);
    ASSERT_EQ(r.status, 200) << dump(r);
    QJsonObject data = r.body.value("data").toObject();
    // The total counts all matching events and not just those on the page; with two rows to a
    // page, 5 events need 3 pages.
    EXPECT_EQ(data.value("total").toInt(), 5);
    EXPECT_EQ(data.value("pageIdx").toInt(), 1);
    EXPECT_EQ(data.value("pageRow").toInt(), 2);
    EXPECT_EQ(data.value("pageCnt").toInt(), 3);
    QJsonArray rows = data.value("rows").toArray();
    ASSERT_EQ(rows.size(), 2);
    // Pages count from 0 and the newest event comes first: page 0 holds events 25 and 20, page 1
    // holds 15 and 10. The first row of page 1 is therefore event 15, created at 1700000000 + 15.
    EXPECT_EQ(rows[0].toObject().value("createdAt").toInteger(), 1700000015);
    EXPECT_EQ(rows[0].toObject().value("moduleLabel").toString(), QStringLiteral("病毒查杀"));

    // Body members win over the query's.
    r = call("POST", std::string(kEvents) + "?moduleKey=antivirus&pageRow=2", R"({"moduleKey":"archive"})", *admin_);
    ASSERT_EQ(r.status, 200) << dump(r);
    data = r.body.value("data").toObject();
    // The merge works member by member. The body's moduleKey replaces antivirus, giving 20 archive
    // events, while pageRow=2 from the query still applies because the body does not name it.
    EXPECT_EQ(data.value("total").toInt(), 20);
    EXPECT_EQ(data.value("rows").toArray().size(), 2);

    // The row offset would be 2147483647 * 200 = 429496729400, far beyond 32 bits. A page past the
    // end must give an empty list with the unfiltered total of 25, not an error or rows from a
    // wrapped offset.
    r = call("POST", kEvents, R"({"pageIdx":2147483647,"pageRow":200})", *admin_);
    ASSERT_EQ(r.status, 200) << dump(r);
    EXPECT_TRUE(r.body.value("data").toObject().value("rows").toArray().isEmpty());
    EXPECT_EQ(r.body.value("data").toObject().value("total").toInt(), 25);
}

TEST_F(ModuleRoutes, HealthCheckWritesOneRowPerCheckedModule)
{
    // Starting count for the whole test; the expectations below add to it as the checks write
    // their rows.
    const int before = scalar(QStringLiteral("SELECT COUNT(*) FROM module_health_record")).toInt();
    auto r = call("GET", std::string(kHealth) + "?moduleKey=archive", "", *admin_);
    ASSERT_EQ(r.status, 200) << dump(r);
    QJsonArray modules = r.body.value("data").toObject().value("modules").toArray();
    ASSERT_EQ(modules.size(), 1);
    // A misconfigured module is a finding of the check and not a failed request, so the reply is
    // 200 and the row is written all the same.
    EXPECT_EQ(modules[0].toObject().value("healthStatus").toString(), QStringLiteral("misconfigured"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM module_health_record")).toInt(), before + 1);

    // Without a moduleKey all five modules are checked, so the total since the start is 1 + 5 = 6
    // rows.
    r = call("POST", kHealth, "{}", *admin_);
    ASSERT_EQ(r.status, 200) << dump(r);
    modules = r.body.value("data").toObject().value("modules").toArray();
    ASSERT_EQ(modules.size(), 5);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM module_health_record")).toInt(), before + 6);
    // The newest row of this module records who asked for the check, as compact JSON with the
    // caller's user name.
    EXPECT_EQ(scalar(QStringLiteral("SELECT details_json FROM module_health_record WHERE module_key='quantum_crypto' "
                                    "ORDER BY id DESC LIMIT 1"))
                  .toString(),
              QStringLiteral("{\"checkedBy\":\"boot-admin\"}"));
    // Selects the five rows of the last call by their ids, which relies on the ids being
    // consecutive. One distinct time means that the rows of one call share a single timestamp.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(DISTINCT checked_at) FROM module_health_record WHERE id > "
                                    "(SELECT MAX(id) - 5 FROM module_health_record)"))
                  .toInt(),
              1);

    // Module keys are case-sensitive: "Archive" is unknown although "archive" exists. The refusal
    // comes before any check, so the row count stays at before + 6.
    r = call("POST", kHealth, R"({"moduleKey":"Archive"})", *admin_);
    EXPECT_EQ(r.status, 400) << dump(r);
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("unknown_module"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM module_health_record")).toInt(), before + 6);
}

// One refused request with the reply it must get. The who member selects the token in the test
// body, and name becomes the last part of the test's name.
struct Refusal {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    const char* who;  // "none", "bad", "bob", "platform", "admin"
    int status;
    const char* err;
};

// Adds the parameter to the shared fixture, so the cases use the same server and tokens.
class ModuleRouteRefusals : public ModuleRoutes, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ModuleRouteRefusals, AreAnsweredBeforeOrByTheOperation)
{
    const Refusal& c = GetParam();
    // Held as a QByteArray so that the comparisons below look at the text; comparing two char
    // pointers would compare addresses.
    const QByteArray who(c.who);
    // "none" matches no branch and ends in the empty token. "bad" has a well-formed look but was
    // never issued, so it tests the lookup rather than the absence of a token.
    const QString token = who == "bob"        ? *bob_
                          : who == "platform" ? *platform_
                          : who == "admin"    ? *admin_
                          : who == "bad"      ? QStringLiteral("0123456789abcdef0123456789abcdef")
                                              : QString();
    // Taken as a difference because the cases share one database and bob's refusal adds a row. The
    // 403 replies to the platform caller and to boot-admin asking for another corp must leave the
    // count unchanged.
    const int deniedBefore = auditRows("permission.denied");
    const auto r = call(c.method, c.path, c.body, token);
    EXPECT_EQ(r.status, c.status) << dump(r);
    if (*c.err) {
        EXPECT_EQ(r.body.value("err").toString(), QLatin1String(c.err)) << dump(r);
    }
    // Only the gate's permission refusal of a tenant caller is audited as a permission denial.
    EXPECT_EQ(auditRows("permission.denied") - deniedBefore, who == "bob" ? 1 : 0);
}

// The cases go from the caller to the request: missing or unknown token (401), wrong kind of
// caller or missing permission (403), a body that is no JSON object (400), an unsupported method
// (405), and a foreign corpId (403). The corpId is refused in the body, in the query, and even as
// a number, so a wrong type does not count as absent. The names must be unique, as the last
// argument builds the test names from them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleRouteRefusals,
    ::testing::Values(Refusal{"NoBearer", "POST", kCapabilities, "{}", "none", 401, "missing_bearer"},
                      Refusal{"UnknownToken", "POST", kEvents, "{}", "bad", 401, "unauthorized"},
                      Refusal{"PlatformCaller", "POST", kCapabilities, R"({"corpId":"corp-test"})", "platform", 403,
                              "permission_denied"},
                      Refusal{"PlatformCallerOnHealth", "GET", kHealth, "", "platform", 403, "permission_denied"},
                      Refusal{"WithoutModuleManage", "POST", kEvents, "{}", "bob", 403, "permission_denied"},
                      Refusal{"BodyAnArray", "POST", kCapabilities, "[1]", "admin", 400, "bad_json"},
                      Refusal{"BodyBroken", "POST", kEvents, "{\"pageIdx\":", "admin", 400, "bad_json"},
                      Refusal{"BrokenBodyNeverReachesTheCheck", "POST", kHealth, "[1]", "admin", 400, "bad_json"},
                      Refusal{"Put", "PUT", kCapabilities, "{}", "admin", 405, "method_not_allowed"},
                      Refusal{"Delete", "DELETE", kEvents, "{}", "admin", 405, "method_not_allowed"},
                      Refusal{"OtherCorp", "POST", kCapabilities, R"({"corpId":"corp-elsewhere"})", "admin", 403,
                              "permission_denied"},
                      Refusal{"OtherCorpAsNumber", "POST", kEvents, R"({"corpId":123})", "admin", 403,
                              "permission_denied"},
                      Refusal{"OtherCorpInTheQuery", "GET", "/api/v2/admin/modules/capabilities?corpId=corp-elsewhere",
                              "", "admin", 403, "permission_denied"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace module_routes_test
