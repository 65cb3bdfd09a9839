// The archive policy and record routes through the real zulvas-drogon: the declared rows with their GET and POST
// bodies, the gate and the archive's own refusals, the record search and retry with its user-operation audit, two
// retries at once, and a node without an archive root.
#include "support/login_support.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <thread>

namespace archive_routes_test {

namespace
{

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
using server_api::kAdminLogin;
constexpr char kPolicyRead[] = "/api/v2/files/archive-policies/read";
constexpr char kPolicyUpdate[] = "/api/v2/files/archive-policies/update";
constexpr char kSearch[] = "/api/v2/files/archive-records/search";
constexpr char kRetry[] = "/api/v2/files/archive-records/retry";
using server_api::kPermanentDelete;

// A server whose configuration gets an archive root (or none) before it starts.
bool startArchiveServer(LoginServer* server, bool withRoot, std::string* failure)
{
    // This comes first because it leaves the configuration file that is read and rewritten below;
    // start() comes last so the server reads the changed settings. On any false return *failure
    // holds the reason.
    if (!server->initialise(QStringLiteral("multi"), failure))
        return false;
    QFile file(server->configPath());
    if (!file.open(QIODevice::ReadOnly)) {
        *failure = "configuration unreadable";
        return false;
    }
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    // Closed before writeConfigJson writes to the same path.
    file.close();
    const QString root = QDir(server->process().workDir()).filePath(QStringLiteral("archive"));
    // The directory is made in both cases, so the two kinds of server differ in the setting alone
    // and not in what is on disk.
    QDir().mkpath(root);
    zulvas_test::setConfigValue(config, QStringLiteral("archive.rootDir"), withRoot ? root : QString());
    // The archive worker runs once at start and then not again during a test, so queued jobs stay queued.
    zulvas_test::setConfigValue(config, QStringLiteral("xfer.pollIntervalMs"), 600000);
    if (zulvas_test::writeConfigJson(server->configPath(), config).isEmpty()) {
        *failure = "configuration not written";
        return false;
    }
    return server->start(failure);
}

// The body is put together as plain text without escaping, so names and passwords must not contain
// quotes or backslashes. A refused login gives an empty token, which the callers check for.
QString login(const LoginServer& server, const std::string& user, const std::string& password)
{
    const auto r = httptest::apiCall(server.port(), "POST", kLogin,
                                     R"({"username":")" + user + R"(","passwd":")" + password + R"(","corpId":")" +
                                         server.corpId().toStdString() + "\"}",
                                     QString());
    return r.body.value("data").toObject().value("token").toString();
}

// One server and one database serve the whole suite, so policies, records and audit rows written
// by one test are seen by those after it. Tests that count rows or expect an untouched policy
// depend on gtest running them in the order they are declared.
class ArchiveRoutes : public ::testing::Test
{
  protected:
    // A failed start is only noted in failure_ here; the tokens then stay null, and SetUp stops
    // each test on the note before it would dereference them.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        // Held by pointer so the server is built after ensureQtApp() and destroyed in
        // TearDownTestSuite instead of during static destruction at exit.
        server_ = new LoginServer;
        failure_ = new std::string;
        if (!startArchiveServer(server_, true, failure_))
            return;
        // The accounts must exist before the logins below. Carol gets no explicit role, which
        // makes her the caller for the permission_denied cases.
        server_->addUser(QStringLiteral("arch-admin"), QStringLiteral("Admin-pass1"), QStringLiteral("admin"));
        server_->addUser(QStringLiteral("carol"), QStringLiteral("Carol-pass1"));
        admin_ = new QString(login(*server_, "arch-admin", "Admin-pass1"));
        carol_ = new QString(login(*server_, "carol", "Carol-pass1"));
        // The platform administrator logs in by a different route and names no corpId, so this
        // token is not bound to the tenant the way the other two are.
        const auto r = httptest::apiCall(server_->port(), "POST", kAdminLogin,
                                         R"({"username":"boot-admin","passwd":"Boot-pass1"})", QString());
        platform_ = new QString(r.body.value("data").toObject().value("token").toString());
    }
    static void TearDownTestSuite()
    {
        // After a failed start the token pointers are still null, and delete on a null pointer
        // does nothing.
        delete server_;
        delete failure_;
        delete admin_;
        delete carol_;
        delete platform_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        // Has to be the first check: the lines below dereference tokens that exist only if the
        // start succeeded.
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_FALSE(admin_->isEmpty());
        ASSERT_FALSE(carol_->isEmpty());
        ASSERT_FALSE(platform_->isEmpty());
    }
    static httptest::ApiReply call(const char* method, const char* path, const std::string& body, const QString& token)
    {
        return httptest::apiCall(server_->port(), method, path, body, token);
    }
    // Opens a connection for each statement, so it can be used while the server runs. For an
    // INSERT the returned value is the new row's key, which failedRecord feeds into the next row.
    // An SQL error is recorded as a test failure, but the caller goes on.
    static QVariant sql(const QString& statement, const QVariantList& values = {})
    {
        LoginTestDb db(server_->dbPath());
        QString err;
        const QVariant out = db.exec(statement, values, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return out;
    }
    // A finished local task of carol's with one file and its failed archive record; answers the archive id.
    static QString failedRecord(const QString& taskId)
    {
        // The rows are built from the top down, each key going into the next insert: tenant, task,
        // file, record. Nothing is written to disk, which is enough because these tests look at
        // the queueing and not at the copying.
        const QVariant tenant = sql(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"), {server_->corpId()});
        const QVariant task = sql(
            QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, src_user, dst_user, "
                           "dst_type, status, stage, created_at, updated_at) "
                           "VALUES(?,?,?,'node-test','node-test','carol','dave','user','F','D',1,1)"),
            {taskId, server_->corpId(), tenant});
        // One chunk of 4096 bytes covers the 10-byte file, hence chunk_cnt 1 and a bitmap with a
        // single bit set.
        const QVariant file =
            sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, "
                               "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                               "VALUES(?, 'F000001', 'report.pdf', 10, 4096, 1, x'01', 'D', 'F', 1, 1)"),
                {task});
        // Task "TR1" gives "TR1-F000001"; the file part is fixed, so each call needs a task id of
        // its own.
        const QString archiveId = taskId + QStringLiteral("-F000001");
        // Starts as failed with retry_count 0, so one accepted retry must bring the count to
        // exactly 1.
        sql(QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                           "file_id, file_name, src_node, src_user, dst_user, archive_root, status, error_code, "
                           "retry_count, created_at, updated_at) VALUES(?,?,?,?,?,?,'F000001','report.pdf',"
                           "'node-test','carol','dave','/a','failed','archive_copy_failed',0,1,1)"),
            {archiveId, server_->corpId(), tenant, task, file, taskId});
        return archiveId;
    }

    static LoginServer* server_;
    static std::string* failure_;
    static QString* admin_;
    static QString* carol_;
    static QString* platform_;
};

LoginServer* ArchiveRoutes::server_ = nullptr;
std::string* ArchiveRoutes::failure_ = nullptr;
QString* ArchiveRoutes::admin_ = nullptr;
QString* ArchiveRoutes::carol_ = nullptr;
QString* ArchiveRoutes::platform_ = nullptr;

TEST_F(ArchiveRoutes, PolicyReadAndUpdateByGetAndPost)
{
    // No policy has been saved for the tenant yet, which shows as enabled false and updatedAt 0.
    // This must run before the retry test, which saves a policy for the same tenant.
    auto r = call("GET", kPolicyRead, "", *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    QJsonObject data = r.body.value("data").toObject();
    EXPECT_EQ(data.value("corpId").toString(), server_->corpId());
    EXPECT_TRUE(data.value("tenantId").isString());
    EXPECT_FALSE(data.value("enabled").toBool());
    EXPECT_TRUE(data.value("archiveRootConfigured").toBool());
    EXPECT_EQ(data.value("updatedAt").toInteger(), 0);

    // The switches are sent as words and come back as booleans. archiveLocalSends is left out and
    // is expected to read true.
    r = call("POST", kPolicyUpdate, R"({"enabled":"yes","archiveCrossNodeSends":"disabled"})", *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    data = r.body.value("data").toObject();
    EXPECT_TRUE(data.value("enabled").toBool());
    EXPECT_TRUE(data.value("archiveLocalSends").toBool());
    EXPECT_FALSE(data.value("archiveCrossNodeSends").toBool());
    EXPECT_GT(data.value("updatedAt").toInteger(), 0);
    // Nothing is written in between, so the read must match the whole update reply, updatedAt
    // included.
    r = call("POST", kPolicyRead, "{}", *admin_);
    EXPECT_EQ(r.body.value("data").toObject(), data);
}

TEST_F(ArchiveRoutes, RefusalsOfTheGateAndOfTheArchive)
{
    // The token is a pointer so that null can stand for a call without one. An empty code means
    // that only the status is compared.
    struct Case {
        const char* path;
        const char* body;
        const QString* token;
        int status;
        const char* code;
    };
    // Some rows fix the order of the checks: "not json" from the platform administrator gets 403
    // and not a parse error, so permission is decided first. An empty archiveId is refused as
    // missing even though archive_id carries a value, and an unknown id answers 409 rather than
    // 404.
    const std::vector<Case> cases{
        {kPolicyRead, "{}", carol_, 403, "permission_denied"},
        {kPolicyUpdate, R"({"enabled":true})", carol_, 403, "permission_denied"},
        {kRetry, R"({"archiveId":"x"})", carol_, 403, "permission_denied"},
        {kPolicyRead, R"({"corpId":"OTHER"})", admin_, 403, "permission_denied"},
        {kSearch, "{}", platform_, 403, "permission_denied"},
        {kPolicyUpdate, "not json", platform_, 403, "permission_denied"},
        {kSearch, "{}", nullptr, 401, ""},
        {kRetry, R"({"archiveId":"","archive_id":"x"})", admin_, 400, "missing_archive_id"},
        {kRetry, R"({"archiveId":"nope"})", admin_, 409, "archive_record_not_retryable"},
    };
    for (const Case& c : cases) {
        const auto r = call("POST", c.path, c.body, c.token ? *c.token : QString());
        // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the message
        // names the path and the body.
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.raw;
        if (*c.code) {
            EXPECT_EQ(r.body.value("err").toString(), QString::fromLatin1(c.code)) << c.path << " " << c.body;
        }
    }
}

TEST_F(ArchiveRoutes, RetryQueuesTheRecordAndIsAudited)
{
    // The retried record is queued only while the tenant's policy asks for archiving.
    ASSERT_EQ(call("POST", kPolicyUpdate, R"({"enabled":"yes","archiveCrossNodeSends":"disabled"})", *admin_).status,
              200);
    const QString archiveId = failedRecord(QStringLiteral("TR1"));
    const std::string body = "{\"archiveId\":\"" + archiveId.toStdString() + "\"}";
    auto r = call("POST", kRetry, body, *admin_);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray rows = r.body.value("data").toObject().value("rows").toArray();
    ASSERT_EQ(rows.size(), 1);
    // The record can be seen as queued because the worker does not tick again during the test.
    EXPECT_EQ(rows.first().toObject().value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(rows.first().toObject().value("retryCount").toInt(), 1);
    EXPECT_EQ(rows.first().toObject().value("errorCode").toString(), QString());
    // Filtered by the task id, so jobs of other tests do not count.
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_type='archive_task' AND subject_id='TR1' "
                                 "AND status='queued'"))
                  .toInt(),
              1);
    // This count has no filter on the record, so no earlier test may have made a successful retry,
    // and it must be taken before the second attempt below.
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                 "action_key='archive.retry' AND status='success'"))
                  .toInt(),
              1);

    // The first retry moved the record from failed to queued, so the same request is now refused.
    r = call("POST", kRetry, body, *admin_);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("archive_record_not_retryable"));

    // The sender finds her record; a search by GET reads the same body road.
    r = call("POST", kSearch, R"({"keyword":"report"})", *carol_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.value("data").toObject().value("total").toInt(), 1);
    r = call("GET", kSearch, "", *carol_);
    EXPECT_EQ(r.status, 200) << r.raw;
}

TEST_F(ArchiveRoutes, OfTwoRetriesAtOnceOneWins)
{
    const QString archiveId = failedRecord(QStringLiteral("TR2"));
    const std::string body = "{\"archiveId\":\"" + archiveId.toStdString() + "\"}";
    // Each thread writes its own reply, and both are read only after the joins, so no lock is
    // needed.
    httptest::ApiReply first;
    httptest::ApiReply second;
    std::thread a([&]() { first = call("POST", kRetry, body, *admin_); });
    std::thread b([&]() { second = call("POST", kRetry, body, *admin_); });
    a.join();
    b.join();
    // Either thread may win; sorting turns {409, 200} into {200, 409}, so one comparison covers
    // both outcomes.
    std::vector<int> statuses{first.status, second.status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << first.raw << "\n" << second.raw;
    // The refused retry must leave no trace: a count of 2 would mean that both requests changed
    // the record.
    EXPECT_EQ(
        sql(QStringLiteral("SELECT retry_count FROM file_archive_record WHERE archive_id=?"), {archiveId}).toInt(), 1);
}

// Stands outside the fixture because it needs a server of its own, configured without the archive
// root that the shared one has.
TEST(ArchiveRoutesWithoutRoot, EveryArchiveRouteAnswersTheModuleReason)
{
    httptest::ensureQtApp();
    LoginServer server;
    std::string failure;
    ASSERT_TRUE(startArchiveServer(&server, false, &failure)) << failure;
    server.addUser(QStringLiteral("arch-admin"), QStringLiteral("Admin-pass1"), QStringLiteral("admin"));
    const QString admin = login(server, "arch-admin", "Admin-pass1");
    ASSERT_FALSE(admin.isEmpty());
    // The one body carries both "enabled" and "archiveId", so neither the update nor the retry can
    // be refused for lacking its field.
    for (const char* path : {kPolicyRead, kPolicyUpdate, kSearch, kRetry, kPermanentDelete}) {
        const auto r = httptest::apiCall(server.port(), "POST", path, R"({"enabled":false,"archiveId":"x"})", admin);
        EXPECT_EQ(r.status, 403) << path << ": " << r.raw;
        // The caller is an administrator, but a permission refusal has status 403 too, so only the
        // code shows that the missing configuration was the reason.
        EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("module_config_missing")) << path;
    }
}

}  // namespace

}  // namespace archive_routes_test
