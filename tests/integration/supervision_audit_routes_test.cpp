// The supervision and audit route group through the real zulvas-drogon: the download path's methods, the body rules
// of the handler kinds, the node pull refused by node authentication, and the retention routes of a tenant
// administrator from the first read of the rules to a dry run.
#include "support/login_support.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace supervision_audit_routes_test {

namespace {

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;

// Both tests share one single-tenant server and one administrator session, made once in
// SetUpTestSuite. A gtest assertion there would not stop the tests, so set-up problems are kept in
// failure_, and SetUp turns them into a fatal failure before a test body runs. The state the tests
// write stays in the shared database, so a new test must leave the counts the retention test
// checks alone.
class SupervisionAuditServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        server_ = new LoginServer;
        failure_ = new std::string;
        // An early return leaves admin_ null. That is harmless only because SetUp looks at
        // failure_ first.
        if (!server_->initialise(QStringLiteral("single"), failure_))
            return;
        if (!server_->start(failure_))
            return;
        const auto r = httptest::apiCall(server_->port(), "POST", kLogin,
                                         std::string(R"({"username":"boot-admin","passwd":")") +
                                             LoginServer::kBootstrapPassword + R"(","corpId":")" +
                                             server_->corpId().toStdString() + "\"}",
                                         QString());
        // A refused login has no data.token, so the chained lookups give an empty string and SetUp
        // stops at the second assertion.
        admin_ = new QString(r.body.value("data").toObject().value("token").toString());
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete failure_;
        delete admin_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        // This order matters: the fatal assertion returns before the next line dereferences
        // admin_, which is null when the server did not start.
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(admin_->isEmpty());
    }
    // Sends the administrator's token each time, so the refusals in the table below are not caused
    // by a missing session.
    static httptest::ApiReply call(const char* method, const std::string& path, const std::string& body)
    {
        return httptest::apiCall(server_->port(), method, path, body, *admin_);
    }
    static QString errOf(const httptest::ApiReply& r) { return r.body.value("err").toString(); }

    static LoginServer* server_;
    static std::string* failure_;
    static QString* admin_;
};

LoginServer* SupervisionAuditServer::server_ = nullptr;
std::string* SupervisionAuditServer::failure_ = nullptr;
QString* SupervisionAuditServer::admin_ = nullptr;

TEST_F(SupervisionAuditServer, MethodsAndBodyRules)
{
    // An empty err means that only the status is compared. The two pull rows show the order of the
    // checks: "[1]" is refused as bad_json for not being an object, while "{}" passes the body
    // rule and reaches the node authentication refusal. The retention read answers 200 even to
    // "not json", so that route does not insist on a JSON body. No row creates a legal hold or a
    // dry run, which the next test counts.
    const struct {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {"POST", "/api/v2/audit-reporting/export-jobs/download", "{}", 405, ""},
        {"GET", "/api/v2/audit-reporting/export-jobs/download", "", 400, "export_job_id_required"},
        {"POST", "/api/v2/audit-reporting/operation-logs/search", "", 400, "bad_json"},
        {"GET", "/api/v2/audit-reporting/audit-logs/search", "", 200, ""},
        {"POST", "/api/v2/audit-reporting/retention-policies/read", "not json", 200, ""},
        {"POST", "/api/v2/supervision/supervision-logs/supervision-log-pull", "[1]", 400, "bad_json"},
        {"POST", "/api/v2/supervision/supervision-logs/supervision-log-pull", "{}", 503, "node_auth_disabled"},
        {"POST", "/api/v2/files/content-cleanup/execute", "{}", 400, "cleanup_confirmation_required"},
        {"GET", "/api/v2/audit-reporting/export-jobs/export-log-export?kw=a+b", "", 200, ""},
    };
    for (const auto& c : cases) {
        const auto r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (*c.err) {
            EXPECT_EQ(errOf(r), QLatin1String(c.err)) << c.method << " " << c.path;
        }
    }
}

TEST_F(SupervisionAuditServer, RetentionRoutesOfATenantAdministrator)
{
    auto r = call("POST", "/api/v2/audit-reporting/retention-policies/read", "");
    ASSERT_EQ(r.status, 200);
    const QJsonArray rows = r.body.value("data").toObject().value("rows").toArray();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toObject().value("category").toString(), QStringLiteral("alert"));

    // Writes the audit event that the last query of this test counts, and gives the dry run
    // something to scan.
    r = call("POST", "/api/v2/audit-reporting/legal-holds/create", R"({"reason":"case 7"})");
    ASSERT_EQ(r.status, 200);
    r = call("POST", "/api/v2/audit-reporting/retention-runs/dry-run", "{}");
    ASSERT_EQ(r.status, 200);
    const QJsonObject run = r.body.value("data").toObject();
    EXPECT_EQ(run.value("state").toString(), QStringLiteral("ready"));
    // QJsonValue equality compares the type too: the count has to arrive as the string "0", and a
    // numeric 0 would fail.
    EXPECT_EQ(run.value("deletedCount"), QJsonValue("0"));
    // toInt gives 0 for a string, so this also requires rowsScanned to be a JSON number, unlike
    // deletedCount.
    EXPECT_GT(run.value("rowsScanned").toInt(), 0) << "the login and the hold wrote events";
    r = call("POST", "/api/v2/audit-reporting/retention-runs/status", "{}");
    ASSERT_EQ(r.status, 200);
    // The maintenance job's own passes show beside the dry run.
    QStringList manual;
    for (const QJsonValue& v : r.body.value("data").toObject().value("runs").toArray()) {
        if (v.toObject().value("origin").toString() == QLatin1String("manual"))
            manual << v.toObject().value("runId").toString();
    }
    // Compares the whole list, so it proves both that the dry run is listed under its own id and
    // that no second manual run exists.
    EXPECT_EQ(manual, QStringList{run.value("runId").toString()});

    // Reads the database directly while the server runs, to check the stored event and not just
    // the answer of the route.
    LoginTestDb db(server_->dbPath());
    EXPECT_EQ(db.exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                     "action_key='audit.legal_hold.create'"))
                  .toInt(),
              1);
}

}  // namespace

}  // namespace supervision_audit_routes_test
