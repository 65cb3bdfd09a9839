// The file metadata and policy route group through the real zulvas-drogon: query items and bodies, the required
// body routes, the gate before the body, the platform plane, the anonymous extract-link routes, the operations
// reached with their audit records, the library search and the filing records.
#include "support/login_support.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace file_metadata_routes_test {

namespace
{

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kAdminLogin;
constexpr char kAdminFileSearch[] = "/api/v2/files/library-files/search-vyrn-admin-service-file-srh";
constexpr char kLibrarySearch[] = "/api/v2/files/library-files/search-vyrn-file-store-service-file-srh";
constexpr char kFilingCreate[] = "/api/v2/files/filing-records/create";
constexpr char kFilingSearch[] = "/api/v2/files/filing-records/search";
constexpr char kFilingUpdate[] = "/api/v2/files/filing-records/update";
using server_api::kPermanentDelete;
constexpr char kDiagnostics[] = "/api/v2/files/virus-scan-diagnostics/search";
constexpr char kPublicOpen[] = "/api/public/v2/extract-links/extract-access/public-extract-open";
constexpr char kPublicVerify[] = "/api/public/v2/extract-links/extract-access/public-extract-verify-code";

// One server, one database and the three tokens are made once in SetUpTestSuite and shared by the
// tests, so rows left by one test are there for the next. That is why audit checks usually compare
// a count taken before with one taken after.
class FileMetadataRoutes : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        server_ = new LoginServer;
        failure_ = new std::string;
        // The short circuit keeps start() from running after a failed initialise(), so failure_
        // holds the first message. Returning here leaves the three token pointers null, which
        // SetUp has to catch before a test touches them.
        if (!server_->initialise(QStringLiteral("multi"), failure_) || !server_->start(failure_))
            return;
        server_->addUser(QStringLiteral("lib-admin"), QStringLiteral("Admin-pass1"), QStringLiteral("admin"));
        // Bob's id is kept because LibrarySearchOverHttp inserts a row he owns; the admin's id is
        // not needed later.
        bobId_ = server_->addUser(QStringLiteral("bob"), QStringLiteral("Bob-pass1"));
        admin_ = new QString(login("lib-admin", "Admin-pass1"));
        bob_ = new QString(login("bob", "Bob-pass1"));
        // The platform session comes from a different login route and names no corpId. No addUser
        // call here makes boot-admin, so the account must exist once the server has started.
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
    // The order matters: after an early return in SetUpTestSuite the token pointers are null, and
    // the fatal check on failure_ leaves before they are dereferenced. A fatal failure in SetUp
    // also keeps the test body from running. An empty token means that its login was refused.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(admin_->isEmpty());
        ASSERT_FALSE(bob_->isEmpty());
        ASSERT_FALSE(platform_->isEmpty());
    }

    // Gives the session token, or an empty string when the reply has no data.token, so a refused
    // login shows up in SetUp and not here.
    static QString login(const std::string& user, const std::string& password)
    {
        // The body is pasted together without JSON escaping, so names and passwords must hold no
        // quote or backslash. For bob it becomes
        // {"username":"bob","passwd":"Bob-pass1","corpId":"..."}.
        const auto r = httptest::apiCall(server_->port(), "POST", kLogin,
                                         R"({"username":")" + user + R"(","passwd":")" + password + R"(","corpId":")" +
                                             server_->corpId().toStdString() + "\"}",
                                         QString());
        return r.body.value("data").toObject().value("token").toString();
    }
    // An empty token stands for a caller without a session; the gate then answers missing_bearer
    // on the signed-in routes.
    static httptest::ApiReply call(const char* method, const std::string& path, const std::string& body,
                                   const QString& token)
    {
        return httptest::apiCall(server_->port(), method, path, body, token);
    }
    // Works on the server's own database file while the server runs, through a LoginTestDb made
    // for this one statement. An SQL error is recorded as a non-fatal failure, so the caller goes
    // on with whatever value came back.
    static QVariant sql(const QString& statement, const QVariantList& values = {})
    {
        LoginTestDb db(server_->dbPath());
        QString err;
        const QVariant out = db.exec(statement, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return out;
    }
    static qint64 auditCount(const QString& action = QString())
    {
        // With no action it counts every user.operation row, otherwise those of one action_key.
        // The action is put into the SQL text and not bound, so pass plain literals without
        // quotes.
        return sql(action.isEmpty()
                       ? QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation'")
                       : QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE "
                                        "event_type='user.operation' AND action_key='%1'")
                             .arg(action))
            .toLongLong();
    }
    // Keeps the order of the reply's rows, so comparing the result with a list checks order and
    // number as well as content. A reply without data.rows gives an empty list.
    static QStringList filingNos(const httptest::ApiReply& r)
    {
        QStringList nos;
        for (const QJsonValue& row : r.body.value("data").toObject().value("rows").toArray())
            nos << row.toObject().value("filingNo").toString();
        return nos;
    }

    // Static because gtest builds a new fixture object for each test, while the server and its
    // sessions have to outlive them.
    static LoginServer* server_;
    static std::string* failure_;
    static QString* admin_;
    static QString* bob_;
    static QString* platform_;
    static qint64 bobId_;
};

LoginServer* FileMetadataRoutes::server_ = nullptr;
std::string* FileMetadataRoutes::failure_ = nullptr;
QString* FileMetadataRoutes::admin_ = nullptr;
QString* FileMetadataRoutes::bob_ = nullptr;
QString* FileMetadataRoutes::platform_ = nullptr;
qint64 FileMetadataRoutes::bobId_ = 0;

TEST_F(FileMetadataRoutes, FilingRecordsWithQueryItemsAndBodies)
{
    // receiverCountry and trafficLimit are set here so that the update further down, which leaves
    // them out, has something to clear.
    auto r = call("POST", kFilingCreate, R"({"filingNo":"NO-1","receiverCountry":"DE","trafficLimit":5})", *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString id = r.body.value("data").toObject().value("filingId").toString();
    EXPECT_TRUE(id.startsWith("FR")) << r.raw;
    ASSERT_EQ(call("POST", kFilingCreate, R"({"filingNo":"ZZ-2"})", *admin_).status, 200);

    // Bob may not create a record, yet his searches below succeed: reading is open to an ordinary
    // user, writing is not.
    r = call("POST", kFilingCreate, R"({"filingNo":"X"})", *bob_);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.value("err").toString(), "permission_denied");

    // A GET without a body: the query item is the keyword.
    r = call("GET", std::string(kFilingSearch) + "?kw=NO", "", *bob_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(filingNos(r), QStringList({"NO-1"}));
    // The body's member wins over the query item of the same name; paging given in the query keeps its defaults.
    r = call("POST", std::string(kFilingSearch) + "?kw=NO&pageRow=1", R"({"kw":"ZZ"})", *bob_);
    // Had the query's kw=NO won, the list would be NO-1; had its pageRow=1 counted, the page size
    // below would be 1 and not 20.
    EXPECT_EQ(filingNos(r), QStringList({"ZZ-2"}));
    EXPECT_EQ(r.body.value("data").toObject().value("pageRow").toInt(), 20);

    r = call("POST", kFilingUpdate, QStringLiteral(R"({"id":"%1","status":"disabled"})").arg(id).toStdString(),
             *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    // An update replaces the record and does not patch it: DE and 5 from the create are gone
    // because the request carried just id and status. A caller who wants to keep a value has to
    // send it again.
    EXPECT_EQ(r.body.value("data").toObject().value("receiverCountry").toString(), "");
    EXPECT_EQ(r.body.value("data").toObject().value("trafficLimit").toInt(), 0);
    // NO-1 is now disabled and drops out. ZZ-2 was created without a status and is still found, so
    // a new record starts as active.
    EXPECT_EQ(filingNos(call("POST", kFilingSearch, R"({"status":"active"})", *bob_)), QStringList({"ZZ-2"}));
    // This count is absolute, not a difference, so it depends on gtest running the tests in the
    // order they are written. OperationsAnswerAndAuditedRowsRecordThem adds four audit rows; a
    // test placed before this one must add none.
    EXPECT_EQ(auditCount(), 0) << "the filing routes write no user-operation audit";
}

TEST_F(FileMetadataRoutes, RequiredBodyRoutesAndTheGateComeFirst)
{
    const qint64 before = auditCount();
    for (const char* path : {kAdminFileSearch, kPermanentDelete}) {
        // The empty string is a missing body and "[1]" is valid JSON that is not an object; both
        // get the same bad_json. The admin token passes the gate, so the body is what is refused.
        for (const char* body : {"", "[1]"}) {
            const auto r = call("GET", path, body, *admin_);
            EXPECT_EQ(r.status, 400) << path << " " << body;
            EXPECT_EQ(r.raw, R"({"err":"bad_json"})") << path << " " << body;
        }
    }
    EXPECT_EQ(auditCount(), before) << "refused bodies write no audit";

    // Without a session the gate refuses before any body is read.
    for (const char* path : {kAdminFileSearch, kLibrarySearch, kFilingCreate}) {
        // The body is broken JSON on purpose: if it were parsed first, the answer would complain
        // about the body instead of giving 401.
        const auto r = call("POST", path, "[not json", QString());
        EXPECT_EQ(r.status, 401) << path;
        EXPECT_EQ(r.body.value("err").toString(), "missing_bearer") << path;
    }

    // The platform plane is refused on the signed-in routes, admitted on the diagnostics.
    for (const char* path : {kLibrarySearch, kFilingSearch, kPermanentDelete}) {
        // An empty object is a well-formed body, so the 403 comes from the kind of session and not
        // from parsing.
        const auto r = call("POST", path, "{}", *platform_);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body.value("err").toString(), "permission_denied") << path;
    }
    // The platform session belongs to no tenant by its login, so the request names the one it asks
    // about.
    const auto diagnostics =
        call("POST", kDiagnostics, "{\"corpId\":\"" + server_->corpId().toStdString() + "\"}", *platform_);
    EXPECT_EQ(diagnostics.status, 200) << diagnostics.raw;
}

TEST_F(FileMetadataRoutes, OperationsAnswerAndAuditedRowsRecordThem)
{
    // The table below holds its replies by reference, so these strings must outlive it. They are
    // compared with the raw reply, which makes spacing and member order part of the check.
    const std::string noTaskFile = R"({"err":"missing_task_file_id"})";
    const std::string noFile = R"({"err":"file_not_found"})";
    const std::string noPolicy = R"({"err":"missing_policy_id"})";
    const std::string noTask = R"({"err":"missing_task_id"})";
    const std::string noShares = R"({"data":{"pageCnt":0,"pageIdx":0,"pageRow":20,"rows":[],"total":0}})";
    const struct {
        const char* path;
        const char* action;  // nullptr: no user-operation audit
        int status;
        const std::string& reply;
    } routes[] = {
        {"/api/v2/files/library-files/save-from-task", "file.library.save", 400, noTaskFile},
        {"/api/v2/files/library-files/delete", "file.library.delete", 404, noFile},
        {"/api/v2/policies/file-access-policies/set", "share.create", 400, noTask},
        {"/api/v2/policies/file-access-policies/search", nullptr, 200, noShares},
        {"/api/v2/policies/file-access-policies/update", nullptr, 400, noPolicy},
        {"/api/v2/policies/file-access-policies/revoke", "share.revoke", 400, noPolicy},
        {"/api/v2/extract-links/extract-access/extract-open", nullptr, 400, noPolicy},
    };
    // One body serves all the routes. It names an unknown file and carries no task, task file or
    // policy id, so each operation stops at its own check, and the distinct errors show that the
    // path reached the right one. The audited routes record the attempt even though it fails.
    for (const auto& route : routes) {
        const qint64 all = auditCount();
        const qint64 own = route.action ? auditCount(QString::fromLatin1(route.action)) : 0;
        const auto r = call("POST", route.path, R"({"fileId":"FL-x","archiveId":"A1"})", *bob_);
        EXPECT_EQ(r.status, route.status) << route.path;
        EXPECT_EQ(r.raw, route.reply) << route.path;
        if (route.action) {
            // Counting by action catches a row written under the wrong action_key; the unaudited
            // branch compares the total instead, so a row under whatever action would show.
            EXPECT_EQ(auditCount(QString::fromLatin1(route.action)), own + 1) << route.path;
        } else {
            EXPECT_EQ(auditCount(), all) << route.path;
        }
    }

    // The anonymous routes need no session, write no user-operation audit and reach their operation even when the
    // caller names its own address.
    const qint64 before = auditCount();
    for (const char* path : {kPublicOpen, kPublicVerify}) {
        auto r = call("POST", path, R"({"_publicClientIp":"6.6.6.6"})", QString());
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.raw, noPolicy) << path;
        // Unlike the routes that require a body, these accept a bare GET and still get as far as
        // the missing policy id.
        r = call("GET", std::string(path) + "?_publicClientIp=6.6.6.6", "", QString());
        EXPECT_EQ(r.raw, noPolicy) << path;
        r = call("POST", path, "[1]", QString());
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.raw, R"({"err":"bad_json"})") << path;
    }
    EXPECT_EQ(auditCount(), before);
}

TEST_F(FileMetadataRoutes, LibrarySearchOverHttp)
{
    // file_library rows carry both the corp id and the tenant's numeric id, so the latter is
    // looked up first.
    const QVariant tenant = sql(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"), {server_->corpId()});
    const QString abc = QString::fromLatin1(QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex());
    // The row is written straight into the table, with no content behind it; the size 3 and the
    // digest are those of "abc".
    sql(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                       "size, sha256, status, created_at, updated_at) VALUES(?,?,'FL-http',?,'bob','a_b.txt',3,?,"
                       "'ready',100,100)"),
        {server_->corpId(), tenant, bobId_, abc});

    auto r = call("GET", std::string(kLibrarySearch) + "?kw=a_b", "", *bob_);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject page = r.body.value("data").toObject();
    EXPECT_EQ(page.value("total").toInt(), 1);
    const QJsonObject row = page.value("rows").toArray().at(0).toObject();
    EXPECT_EQ(row.value("fileId").toString(), "FL-http");
    // The table holds the digest as hex, while the reply gives it in a different text form, so the
    // two cannot be compared directly.
    EXPECT_EQ(row.value("hash").toString(), "DYu3G8aGTMBW1WrTw76zxQJQU4DHLw9MLyy7peG4LKkY");
    // The id is expected as a JSON string. A JSON number would read as an empty string through
    // toString() and fail here.
    EXPECT_EQ(row.value("ownerUserId").toString(), QString::number(bobId_));

    // A corpId other than the session's own is refused with "forbidden", not with the
    // "permission_denied" of a missing right.
    r = call("POST", kLibrarySearch, R"({"corpId":"another-corp"})", *bob_);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.value("err").toString(), "forbidden");
    EXPECT_EQ(
        call("POST", kLibrarySearch, R"({"kw":"axb"})", *admin_).body.value("data").toObject().value("total").toInt(),
        0);
}

}  // namespace

}  // namespace file_metadata_routes_test
