// The real zulvas-drogon serving the outbound draft routes and the menu-count routes: the methods and body rules
// of each route, a draft's round trip over HTTP, the list by GET with its query items, and the gate's refusals.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace {

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// Sends HTTP requests to one server process that all tests of the suite share, with users and
// sessions written straight into the database before that server starts. The suite setup leaves
// the tokens in state_ and a setup error in failure_, which SetUp turns into a failure of each
// test. Tests send through call() and pick the reply apart with code() and data(); two of them
// also open the database to see what the requests left there. Rows outlive a test, so those checks
// are tied to one user or to a draft id that no test manages to save.
const std::string kDrafts = "/api/v2/transfers/outbound-drafts/";
const std::string kMenus = "/api/v2/notifications/menu-counts/";

class DraftNotificationRoutes : public ::testing::Test {
protected:
    // Runs once for the suite. An error is stored as text and ends the setup early, so the server
    // may never have been started when SetUp reads failure_.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        state_ = new State;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        state_->dbPath = init.dbPath;
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        {
            // The inner block closes this connection before the server process is started on the
            // same database file.
            TestSql conn(state_->dbPath);
            // The pepper comes from the server's own generated config, so the tokens seeded here
            // match what that server checks.
            OrgSeeder seed(conn.db(), init.sessionPepper);
            const QString corp = init.corpId;
            const qint64 tenant = seed.tenant(corp);
            state_->alice = seed.user(tenant, corp, QStringLiteral("alice"));
            const qint64 bob = seed.user(tenant, corp, QStringLiteral("bob"));
            state_->aliceToken = seed.tenantSession(state_->alice, tenant, corp);
            state_->bobToken = seed.tenantSession(bob, tenant, corp);
            state_->platformToken = seed.platformSession(seed.platformAccount(QStringLiteral("ops")));
            // The seeder collects its errors, so one check after the last insert covers all the
            // calls above.
            if (!seed.error().isEmpty()) {
                *failure_ = "seeding failed: " + seed.error().toStdString();
                return;
            }
        }
        // On a failed start or a server that never listens, stop() yields the process's error
        // output, which becomes the message each test prints.
        if (!proc_->start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(proc_->port())}) ||
            !proc_->waitForListening())
            *failure_ = "server did not start: " + proc_->stop().err.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete state_;
    }
    // A fatal failure here keeps the test body from running, so no test calls a server that is not
    // up.
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    static httptest::ApiReply call(const std::string& method, const std::string& target, const std::string& body,
                                   const QString& token)
    {
        return httptest::apiCall(proc_->port(), method, target, body, token);
    }
    static QString code(const httptest::ApiReply& r) { return r.body.value("err").toString(); }
    // A reply without a data object gives an empty object, on which the chained lookups read as 0
    // or empty text instead of crashing.
    static QJsonObject data(const httptest::ApiReply& r) { return r.body.value("data").toObject(); }

    struct State {
        QString dbPath;
        qint64 alice = 0;
        QString aliceToken, bobToken, platformToken;
    };
    // Static pointers, because the suite functions are static and one server serves all tests.
    // They are created in SetUpTestSuite and freed in TearDownTestSuite.
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* state_;
};

ServerProcess* DraftNotificationRoutes::proc_ = nullptr;
std::string* DraftNotificationRoutes::failure_ = nullptr;
DraftNotificationRoutes::State* DraftNotificationRoutes::state_ = nullptr;

TEST_F(DraftNotificationRoutes, ADraftTravelsThroughSaveReadListAndDelete)
{
    const auto saved = call("POST", kDrafts + "save",
                            R"({"draftId":"trip","scope":"other","values":{"subject":"Plans"},"files":[{"meta":{"name":" a.txt ","size":"12"}}]})",
                            state_->aliceToken);
    ASSERT_EQ(saved.status, 200) << saved.raw;
    // The name comes back without its blanks, the size sent as the text "12" comes back as the
    // number 0, and needsReselect is added to the file.
    EXPECT_EQ(data(saved).value("files").toArray(),
              QJsonDocument::fromJson(QByteArray(R"([{"meta":{"name":"a.txt","size":0},"needsReselect":true}])")).array());
    EXPECT_EQ(data(saved).value("userId").toString(), QString::number(state_->alice));

    // The read names the draft by "key", while the save and the delete use "draftId": both
    // spellings reach the same draft.
    const auto read = call("POST", kDrafts + "read", R"({"key":"trip","scope":"other"})", state_->aliceToken);
    ASSERT_EQ(read.status, 200) << read.raw;
    EXPECT_EQ(data(read).value("values").toObject().value("subject").toString(), "Plans");

    // GET has no body: the scope comes from the query, paging members given there arrive as text and read as absent.
    const auto listed = call("GET", kDrafts + "list?scope=other&pageRow=1", "", state_->aliceToken);
    ASSERT_EQ(listed.status, 200) << listed.raw;
    EXPECT_EQ(data(listed).value("total").toInteger(), 1);
    // The pageRow=1 of the query had no effect: 100 is the value used when none is given.
    EXPECT_EQ(data(listed).value("pageRow").toInteger(), 100);
    EXPECT_EQ(data(listed).value("rows").toArray().at(0).toObject().value("draftId").toString(), "trip");
    // An empty POST names no scope, and the draft lies in "other", so it is not counted here.
    EXPECT_EQ(data(call("POST", kDrafts + "list", "", state_->aliceToken)).value("total").toInteger(), 0);
    // Same scope, other user: bob does not see alice's draft.
    EXPECT_EQ(data(call("GET", kDrafts + "list?scope=other", "", state_->bobToken)).value("total").toInteger(), 0);

    const auto deleted = call("POST", kDrafts + "delete", R"({"draftId":"trip","scope":"other"})", state_->aliceToken);
    ASSERT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(data(deleted), QJsonDocument::fromJson(QByteArray(R"({"draftId":"trip","deleted":true})")).object());
    const auto gone = call("POST", kDrafts + "read", R"({"draftId":"trip","scope":"other"})", state_->aliceToken);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(code(gone), "draft_not_found");
}

TEST_F(DraftNotificationRoutes, EachRouteKeepsItsMethodsAndBodyRule)
{
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        int status;
        // Null where just the status is checked.
        const char* code;
    };
    // Covers three rules: a GET on read, save or delete of drafts gives 405; those three need a
    // JSON object as body, so both an empty body and the array [1] are bad_json; list and the menu
    // routes also accept an empty body. For the menu key, blanks around "drafts" are accepted,
    // while "Send" with its capital is refused.
    const Case cases[] = {
        {"GET", kDrafts + "read", R"({"draftId":"x"})", 405, nullptr},
        {"GET", kDrafts + "save", R"({"values":{"a":"b"}})", 405, nullptr},
        {"GET", kDrafts + "delete", R"({"draftId":"x"})", 405, nullptr},
        {"POST", kDrafts + "read", "", 400, "bad_json"},
        {"POST", kDrafts + "save", "", 400, "bad_json"},
        {"POST", kDrafts + "delete", "", 400, "bad_json"},
        {"POST", kDrafts + "delete", "[1]", 400, "bad_json"},
        {"POST", kDrafts + "save", R"({"values":{"a":1}})", 400, "missing_draft_content"},
        {"POST", kDrafts + "read", "{}", 400, "missing_draft_id"},
        {"POST", kDrafts + "list", "", 200, nullptr},
        {"GET", kDrafts + "list", "", 200, nullptr},
        {"GET", kMenus + "read", "", 200, nullptr},
        {"POST", kMenus + "read", "", 200, nullptr},
        {"POST", kMenus + "clear", R"({"menuKey":" drafts "})", 200, nullptr},
        {"GET", kMenus + "clear?menu=files", "", 200, nullptr},
        {"POST", kMenus + "clear", R"({"menuKey":"Send"})", 400, "bad_notification_menu"},
    };
    for (const Case& c : cases) {
        const auto r = call(c.method, c.path, c.body, state_->aliceToken);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.raw;
        if (c.code) {
            EXPECT_EQ(code(r), QString::fromLatin1(c.code)) << c.method << " " << c.path << " " << r.raw;
        }
    }
}

TEST_F(DraftNotificationRoutes, TheGateRefusesMissingSessionsPlatformAccountsAndForeignCorps)
{
    // One body carries both draftId and menuKey, so it suits both route families and a refusal
    // can't come from a missing member.
    for (const std::string& path : {kDrafts + "list", kDrafts + "read", kDrafts + "save", kDrafts + "delete",
                                    kMenus + "read", kMenus + "clear"}) {
        const auto anonymous = call("POST", path, R"({"draftId":"x","menuKey":"send"})", QString());
        EXPECT_EQ(anonymous.status, 401) << path;
        EXPECT_EQ(code(anonymous), "missing_bearer") << path;
        const auto platform = call("POST", path, R"({"draftId":"x","menuKey":"send"})", state_->platformToken);
        EXPECT_EQ(platform.status, 403) << path;
        EXPECT_EQ(code(platform), "permission_denied") << path;
    }
    // The session is valid here; the corpId in the body, which is not alice's, is what turns the
    // request away.
    for (const std::string& path : {kDrafts + "list", kDrafts + "read", kDrafts + "save", kDrafts + "delete"}) {
        const auto foreign =
            call("POST", path, R"({"corpId":"other-corp","draftId":"x","values":{"a":"b"}})", state_->aliceToken);
        EXPECT_EQ(foreign.status, 403) << path << foreign.raw;
        EXPECT_EQ(code(foreign), "forbidden") << path;
    }
    // No test saves a draft "x" successfully, so a row with that id would mean that a refused save
    // had still written.
    TestSql conn(state_->dbPath);
    EXPECT_EQ(conn.exec(QStringLiteral("SELECT COUNT(*) FROM outbound_draft WHERE draft_id='x'")).toLongLong(), 0);
}

TEST_F(DraftNotificationRoutes, MenuCountsAnswerEightRowsAndTheHeldTasks)
{
    const auto r = call("POST", kMenus + "read", "{}", state_->bobToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray rows = data(r).value("rows").toArray();
    ASSERT_EQ(rows.size(), 8);
    EXPECT_EQ(rows[7].toObject().value("menuKey").toString(), "audit-alerts");
    EXPECT_EQ(data(r).value("storageBlocks").toArray().size(), 0);
    EXPECT_EQ(data(r).value("storageBlockTotal").toInteger(), 0);
    TestSql conn(state_->dbPath);
    // The read leaves bob one cursor row for each menu but audit-alerts: 8 rows answered, 7
    // stored. The filter on bob keeps out cursors that alice's calls in other tests may have made.
    EXPECT_EQ(conn.exec(QStringLiteral("SELECT COUNT(*) FROM user_notification_cursor WHERE menu_key<>'audit-alerts' "
                                       "AND user_id=(SELECT id FROM app_user WHERE username='bob')"))
                  .toLongLong(),
              7);
}

}  // namespace
