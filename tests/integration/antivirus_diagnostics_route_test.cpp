// The scan diagnostics search through the real zulvas-drogon on a multi-tenant node: the declared route, the gate's
// permission check, the tenant and platform scopes and the reply envelope.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace antivirus_diagnostics_route_test {

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kAdminLogin;
constexpr char kSearch[] = "/api/v2/files/virus-scan-diagnostics/search";

// The tests share one server, one seeded scan record and three tokens: a tenant administrator, an
// ordinary user and a platform administrator. They only send searches, so the single record stays
// as seeded and each permitted search must report a total of 1.
class AntivirusDiagnosticsRoute : public ::testing::Test {
protected:
    // Users are added before the server starts, the record and the logins come after. A return
    // before the logins leaves the token pointers null, which is why SetUp looks at failure_
    // first.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        server_ = new LoginServer;
        failure_ = new std::string;
        if (!server_->initialise(QStringLiteral("multi"), failure_))
            return;
        server_->addUser(QStringLiteral("bob"), QStringLiteral("Bob-pass1"));
        if (!server_->start(failure_))
            return;
        LoginTestDb db(server_->dbPath());
        QString err;
        // Corp and tenant id are copied from the tenant's own row. If no row matched, the INSERT
        // would add nothing and report no error; the expected total of 1 would catch that. The
        // folder in the file name and the storage key are there for the test to find them left out
        // of the reply.
        db.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                               "storage_key, file_name, status, updated_at) SELECT corp_id, id, 'approval_material', "
                               "'M1', 'secret/key', 'dir/x.bin', 'infected', 1700000000 FROM tenant_corp "
                               "WHERE corp_id=?"),
                {server_->corpId()}, &err);
        // The logins still run after a failed insert; the stored text makes SetUp fail each test.
        if (!err.isEmpty())
            *failure_ = err.toStdString();
        admin_ = new QString(tenantLogin("boot-admin", LoginServer::kBootstrapPassword));
        bob_ = new QString(tenantLogin("bob", "Bob-pass1"));
        // This login names no corp, so the token belongs to no tenant. The scope test depends on
        // that.
        const auto r = httptest::apiCall(server_->port(), "POST", kAdminLogin,
                                         R"({"username":"boot-admin","passwd":"Boot-pass1"})", QString());
        platform_ = new QString(r.body.value("data").toObject().value("token").toString());
    }
    // Members that were never set are null, and deleting those does nothing.
    static void TearDownTestSuite()
    {
        delete server_;
        delete failure_;
        delete admin_;
        delete bob_;
        delete platform_;
        server_ = nullptr;
    }
    // The failure text comes first, because the tokens can be dereferenced only after a complete
    // setup.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(admin_->isEmpty());
        ASSERT_FALSE(bob_->isEmpty());
        ASSERT_FALSE(platform_->isEmpty());
    }
    // Gives an empty string when the login fails, since missing JSON values convert to empty ones.
    // The arguments are put into the body unescaped.
    static QString tenantLogin(const char* user, const char* password)
    {
        const auto r = httptest::apiCall(server_->port(), "POST", kLogin,
                                         std::string(R"({"username":")") + user + R"(","passwd":")" + password +
                                             R"(","corpId":")" + server_->corpId().toStdString() + "\"}",
                                         QString());
        return r.body.value("data").toObject().value("token").toString();
    }
    // The token may be empty; the tests use that for a caller who is not logged in.
    static httptest::ApiReply search(const std::string& body, const QString& token)
    {
        return httptest::apiCall(server_->port(), "POST", kSearch, body, token);
    }

    // Shared by both tests, and so static. Here bob_ is his session token, not his user id.
    static LoginServer* server_;
    static std::string* failure_;
    static QString* admin_;
    static QString* bob_;
    static QString* platform_;
};

LoginServer* AntivirusDiagnosticsRoute::server_ = nullptr;
std::string* AntivirusDiagnosticsRoute::failure_ = nullptr;
QString* AntivirusDiagnosticsRoute::admin_ = nullptr;
QString* AntivirusDiagnosticsRoute::bob_ = nullptr;
QString* AntivirusDiagnosticsRoute::platform_ = nullptr;

TEST_F(AntivirusDiagnosticsRoute, TenantAdministratorSeesTheTenantsRecords)
{
    // An empty body is a complete request for a tenant administrator: the tenant comes from the
    // session, and the page size falls back to 25.
    const auto r = search("{}", *admin_);
    ASSERT_EQ(r.status, 200) << QJsonDocument(r.body).toJson().toStdString();
    const QJsonObject data = r.body.value("data").toObject();
    EXPECT_EQ(data.value("total").toInteger(), 1);
    EXPECT_EQ(data.value("pageRow").toInt(), 25);
    const QJsonObject row = data.value("rows").toArray().first().toObject();
    // The stored name was "dir/x.bin": the reply shows the last part alone, and the storage key
    // must not appear at all.
    EXPECT_EQ(row.value("fileName").toString(), QStringLiteral("x.bin"));
    EXPECT_EQ(row.value("status").toString(), QStringLiteral("infected"));
    EXPECT_FALSE(row.contains("storageKey"));

    // A page size that is not a number is refused with its own code and does not fall back to the
    // default.
    const auto bad = search(R"({"pageRow":"x"})", *admin_);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body.value("err").toString(), QStringLiteral("bad_page_row"));
}

TEST_F(AntivirusDiagnosticsRoute, OrdinaryUsersAndScopeMistakesAreRefused)
{
    // Bob is logged in but lacks the permission, which gives 403; without a token the answer is
    // 401.
    EXPECT_EQ(search("{}", *bob_).status, 403);
    EXPECT_EQ(search("{}", QString()).status, 401);

    // A platform administrator has no tenant to fall back on, so the same empty body that works
    // for a tenant administrator needs a corpId here. Leaving it out gives 400, and naming an
    // unknown corp gives 404.
    auto r = search("{}", *platform_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("missing_corp_id"));
    r = search(R"({"corpId":"corp-unknown"})", *platform_);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("corp_not_found"));
    // With the corp named, the platform token reaches the same single record that the tenant
    // administrator sees.
    r = search(std::string(R"({"corpId":")") + server_->corpId().toStdString() + "\"}", *platform_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.value("data").toObject().value("total").toInteger(), 1);
}

}  // namespace

}  // namespace antivirus_diagnostics_route_test
