// The real zulvas-drogon on a multi-tenant node serving the task-side administration routes through their owning
// groups: hiding a task from the outbound and inbound lists, the node-transfer request that cannot be hidden, the
// tenant administrator's file search, the operation log with its ledgers and the node-transfer request search.
// Tasks, files and audit rows are written in SQL; the server runs in a fixed time zone (UTC+8).
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace task_admin_routes_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

const std::string kOut = "/api/v2/transfers/outbound-transfers/delete";
const std::string kIn = "/api/v2/transfers/inbound-transfers/delete";
const std::string kXferDelete = "/api/v2/nodes-routing/node-transfer-requests/delete";
const std::string kXferSearch = "/api/v2/nodes-routing/node-transfer-requests/search";
const std::string kFileSearch = "/api/v2/files/library-files/search-vyrn-admin-service-file-srh";
const std::string kLogSearch = "/api/v2/audit-reporting/operation-logs/search";

// All tests share one server and one seeded database. The hiding test leaves visibility rows for
// alice and bob behind; the searches of the other tests run as the tenant administrator and expect
// the same tasks whether or not those rows exist yet.
class TaskAdminRoutes : public ::testing::Test
{
  protected:
    // Runs in a fixed order: create configuration and database, seed the rows, set the time zone,
    // start the server. Any failure is stored in failure_ and ends the set-up, and SetUp reports
    // it for each test.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        state_ = new State;
        // value() returns a copy of the nested object, so the changed copy has to be inserted back
        // or the new mode would be lost.
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_, [](QJsonObject& c) {
            QJsonObject tenant = c.value("tenant").toObject();
            tenant.insert("mode", "multi");
            c.insert("tenant", tenant);
        });
        state_->dbPath = init.dbPath;
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        // seed() needs dbPath, set above, and stores its own failure text. The pepper is handed on
        // so that the seeded sessions match what this server accepts.
        if (!seed(init.sessionPepper))
            return;
        // The sign of a POSIX TZ value is reversed: "UTC-8" is eight hours ahead of UTC. It must
        // be set before the start, as the process takes its environment at launch.
        proc_->environment().insert(QStringLiteral("TZ"), QStringLiteral("UTC-8"));
        // The || chain waits for the port only once the process has started. On failure the server
        // is stopped to collect its error output for the message.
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
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    // Writes everything straight into the database while no server is running. Statement errors
    // are not checked one by one but together at the end, through the seeder's error text.
    static bool seed(const QByteArray& pepper)
    {
        TestSql conn(state_->dbPath);
        OrgSeeder s(conn.db(), pepper);
        const QString corp = QStringLiteral("corp-a");
        const qint64 tenant = s.tenant(corp);
        state_->tenant = tenant;
        // Only "ta" is created with the admin role. The other three get none, which is what the
        // 403 cases with alice's token build on.
        const qint64 admin = s.user(tenant, corp, QStringLiteral("ta"), QStringLiteral("admin"));
        const qint64 alice = s.user(tenant, corp, QStringLiteral("alice"));
        const qint64 bob = s.user(tenant, corp, QStringLiteral("bob"));
        const qint64 carol = s.user(tenant, corp, QStringLiteral("carol"));
        // Sessions are seeded directly, so the tests need no login request and no passwords.
        state_->admin = s.tenantSession(admin, tenant, corp);
        state_->alice = s.tenantSession(alice, tenant, corp);
        state_->bob = s.tenantSession(bob, tenant, corp);
        state_->carol = s.tenantSession(carol, tenant, corp);
        state_->platform = s.platformSession(s.platformAccount(QStringLiteral("root")));
        // Inserts one outbound task. Creator and sender are fixed to alice on node-test; the
        // callers vary number, stage, status, addressee and time. The result is used as the key of
        // the new row, and createdAt also fills updated_at.
        auto task = [&](const char* taskId, const char* no, const char* stage, const char* status, const char* dstUser,
                        const char* dstNode, qint64 createdAt) {
            return s
                .exec(QStringLiteral("INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, "
                                     "display_no, creator_user_id, src_user, dst_user, subject, stage, status, "
                                     "file_cnt, total_size, created_at, updated_at) "
                                     "VALUES(?,'node-test','node-test',?,?,?,?,?,'alice',?,'Quarterly report',?,?,1,"
                                     "100,?,?)"),
                      {QString::fromLatin1(taskId), QString::fromLatin1(dstNode), corp, tenant, QString::fromLatin1(no),
                       alice, QString::fromLatin1(dstUser), QString::fromLatin1(stage), QString::fromLatin1(status),
                       createdAt, createdAt})
                .toLongLong();
        };
        // The key is kept because the file row below refers to it. 1714550400 is 2024-05-01
        // 08:00:00 UTC; the following tasks are 100 seconds apart, so newest first means 000004
        // down to 000001.
        const qint64 done = task("T-DONE", "000001", "D", "F", "bob", "node-test", 1714550400);
        // Status W makes this the task that is still running, whose hiding is refused with
        // state_conflict.
        task("T-RUN", "000002", "U", "W", "bob", "node-test", 1714550500);
        // The addressee is carol on node-b, while a carol also exists on this node. Her session
        // must not pass for the other one merely because the names are equal.
        task("T-CAROL", "000003", "X", "F", "carol", "node-b", 1714550600);
        // A task in stage X whose addressee, dave, has no account in this database.
        task("T-XR", "000004", "X", "R", "dave", "node-c", 1714550700);
        // The only file row, although each task counts one file. That is why a file search for
        // "report" finds one entry while all four subjects contain the word.
        s.exec(
            QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, "
                           "chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                           "VALUES(?,'F000001','report.pdf',100,?,4194304,1,1,x'','F','F',1714550400,1714550400)"),
            {done, QStringLiteral("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")});
        // Ties the job id J1 to T-DONE, one minute after the task was created. The job id occurs
        // nowhere else in the seeded rows, so a log search by it has to go through this event.
        s.exec(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, username, source_ip, "
                              "task_id, details_json, created_at) VALUES('object_storage.delivery_done','info',?,?,"
                              "'alice','1.2.3.4','T-DONE','{\"jobId\":\"J1\"}',1714550460)"),
               {corp, tenant});
        if (!s.error().isEmpty()) {
            *failure_ = "seeding failed: " + s.error().toStdString();
            return false;
        }
        return true;
    }

    static httptest::ApiReply call(const std::string& target, const std::string& body, const QString& token,
                                   const std::string& method = "POST")
    {
        return httptest::apiCall(proc_->port(), method, target, body, token);
    }
    // Opens a connection for each query, apart from the server's own, and so reads what the server
    // has committed.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(state_->dbPath);
        return conn.exec(sql, values);
    }
    static QString errOf(const httptest::ApiReply& r)
    {
        return r.body.value("err").toString();
    }
    static QJsonObject dataOf(const httptest::ApiReply& r)
    {
        return r.body.value("data").toObject();
    }
    // Joins the rows' ids in the order of the answer, so one comparison covers both which tasks
    // were found and how they are sorted. The id is the display number, such as 000001; a refused
    // request gives an empty string.
    static QString numbers(const httptest::ApiReply& r)
    {
        QStringList out;
        for (const QJsonValue& row : dataOf(r).value("rows").toArray())
            out << row.toObject().value("id").toString();
        return out.join(',');
    }

    // Holds what the seeding produced for the tests: the database path and one session token for
    // each person. It is allocated in SetUpTestSuite and shared through a static pointer.
    struct State {
        QString dbPath;
        qint64 tenant = 0;
        QString admin, alice, bob, carol, platform;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* state_;
};

ServerProcess* TaskAdminRoutes::proc_ = nullptr;
std::string* TaskAdminRoutes::failure_ = nullptr;
TaskAdminRoutes::State* TaskAdminRoutes::state_ = nullptr;

TEST_F(TaskAdminRoutes, HidingThroughTheTransferRoutes)
{
    // Path and token are references. They point to the constants above and into state_, both of
    // which outlive the table.
    struct Case {
        const char* name;
        const std::string& path;
        const char* body;
        const QString& token;
        int status;
        const char* err;
    } cases[] = {
        {"a running task", kOut, R"({"corpId":"corp-a","taskId":"T-RUN"})", state_->alice, 409, "state_conflict"},
        {"not the creator", kOut, R"({"corpId":"corp-a","taskId":"000001"})", state_->bob, 403, "forbidden"},
        {"a namesake of another node's addressee", kIn, R"({"corpId":"corp-a","taskId":"T-CAROL"})", state_->carol, 403,
         "forbidden"},
        {"no reference", kOut, R"({"corpId":"corp-a"})", state_->alice, 400, "bad_task_delete_request"},
        {"an unknown task", kIn, R"({"corpId":"corp-a","taskId":"nope"})", state_->bob, 404, "not_found"},
        {"a node-transfer request", kXferDelete, R"({"corpId":"corp-a","taskId":"T-XR"})", state_->alice, 409,
         "task_list_side_unsupported"},
        {"a task outside the transfer stage", kXferDelete, R"({"corpId":"corp-a","taskId":"T-DONE"})", state_->alice,
         404, "not_found"},
        {"a platform account", kOut, R"({"corpId":"corp-a","taskId":"T-DONE"})", state_->platform, 403,
         "permission_denied"},
    };
    // Each case is refused for its own reason, and both status and error code are compared, since
    // several cases share 403, 404 or 409.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = call(c.path, c.body, c.token);
        EXPECT_EQ(r.status, c.status) << r.raw;
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err));
    }
    // None of the refused requests may leave a row. This has to stand before the successful calls
    // below, which do write some.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility")).toLongLong(), 0);

    // The creator hides the finished task; the addressee of this node hides it from the inbound list (GET works).
    auto r = call(kOut, R"({"corpId":"corp-a","taskId":"000001"})", state_->alice);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The request named the task by its display number, the answer gives its task id. Comparing
    // bytes works because QJsonObject writes its keys in sorted order.
    EXPECT_EQ(QJsonDocument(dataOf(r)).toJson(QJsonDocument::Compact),
              QByteArray(R"({"removed":true,"side":"send","status":"F","taskId":"T-DONE"})"));
    // The same task hidden by its addressee, this time named by task id and sent as GET with a
    // body.
    r = call(kIn, R"({"corpId":"corp-a","taskId":"T-DONE"})", state_->bob, "GET");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(dataOf(r).value("side").toString(), QStringLiteral("recv"));
    // Each part reads side, visible flag, and whether a removal time is set. "receiver:0:1" is
    // therefore a hidden entry with a time. Two parts mean one row for each side: bob's hiding did
    // not overwrite alice's. The stored names differ from the "send" and "recv" of the answers.
    EXPECT_EQ(scalar(QStringLiteral("SELECT GROUP_CONCAT(side || ':' || visible || ':' || (removed_at > 0), ',') FROM "
                                    "(SELECT * FROM task_user_visibility ORDER BY side)"))
                  .toString(),
              QStringLiteral("receiver:0:1,sender:0:1"));
}

TEST_F(TaskAdminRoutes, FileSearchForTheTenantAdministratorOnly)
{
    auto r = call(kFileSearch, R"({"corpId":"corp-a","kw":"report"})", state_->admin);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonArray rows = dataOf(r).value("rows").toArray();
    // Fatal, because the lines below read the first row.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).toObject().value("fileId").toString(), QStringLiteral("F000001"));
    EXPECT_EQ(rows.at(0).toObject().value("displayNo").toString(), QStringLiteral("000001"));
    // A platform session is refused like an ordinary user: the search belongs to the tenant's own
    // administrator.
    r = call(kFileSearch, R"({"corpId":"corp-a","kw":"report"})", state_->platform);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    r = call(kFileSearch, R"({"corpId":"corp-a"})", state_->alice, "GET");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
    // The administrator passes the permission check, so this shows the empty body itself being
    // refused.
    r = call(kFileSearch, "", state_->admin);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_json"));
}

TEST_F(TaskAdminRoutes, OperationLogAndNodeTransferSearch)
{
    // J1 stands only in the details of the audit event, so a hit proves that the search gets from
    // the event to its task.
    auto r = call(kLogSearch, R"({"corpId":"corp-a","jobId":"J1"})", state_->admin);
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_EQ(numbers(r), QStringLiteral("000001")) << r.raw;
    const QJsonObject row = dataOf(r).value("rows").toArray().at(0).toObject();
    // 08:00 UTC plus the eight hours of the server's zone gives 16:00. A server that ignored TZ or
    // answered in UTC would fail here.
    EXPECT_EQ(row.value("time").toString(), QStringLiteral("2024-05-01T16:00:00")) << "local time of the server";
    // The hash was stored as hexadecimal text but is shown in another form. The keyword search
    // further down uses this shown form and must still find the task.
    EXPECT_EQ(row.value("fileList").toArray().at(0).toObject().value("hash").toString(),
              QStringLiteral("DYu3G8aGTMBW1WrTw76zxQJQU4DHLw9MLyy7peG4LKkY"));
    const QJsonArray timeline = row.value("fullChainLog").toObject().value("timeline").toArray();
    // The seeded event is the last of three entries; its message joins user name, source address
    // and the job id taken from the details.
    ASSERT_EQ(timeline.size(), 3);
    EXPECT_EQ(timeline.at(2).toObject().value("message").toString(), QStringLiteral("alice 1.2.3.4 作业编号：J1"));

    r = call(kLogSearch, R"({"corpId":"corp-a"})", state_->admin);
    // Without a filter all four tasks come back, newest first, including the running one and those
    // for other nodes.
    EXPECT_EQ(numbers(r), QStringLiteral("000004,000003,000002,000001"));
    r = call(kLogSearch, R"({"corpId":"corp-a","kw":"DYu3G8aGTMBW1WrTw76zxQJQU4DHLw9MLyy7peG4LKkY"})", state_->admin);
    EXPECT_EQ(numbers(r), QStringLiteral("000001"));

    r = call(kXferSearch, R"({"corpId":"corp-a","kw":"report"})", state_->admin);
    ASSERT_EQ(r.status, 200) << r.raw;
    // All four subjects contain "report", but only the two tasks in stage X count as node-transfer
    // requests.
    ASSERT_EQ(numbers(r), QStringLiteral("000004,000003")) << r.raw;
    EXPECT_EQ(dataOf(r).value("rows").toArray().at(0).toObject().value("receiverParty").toString(),
              QStringLiteral("node-c"));
    // Filters by user and node together, in the form user@node, and leaves out 000004, which goes
    // to dave on node-c.
    r = call(kXferSearch, R"({"corpId":"corp-a","dst":"carol@node-b"})", state_->admin, "GET");
    EXPECT_EQ(numbers(r), QStringLiteral("000003"));

    // Both searches share the same guards: a platform session and a user without the admin role
    // are refused before any rows are returned.
    for (const std::string& path : {kLogSearch, kXferSearch}) {
        SCOPED_TRACE(path);
        r = call(path, R"({"corpId":"corp-a"})", state_->platform);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
        r = call(path, R"({"corpId":"corp-a"})", state_->alice);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(errOf(r), QStringLiteral("permission_denied"));
        // Sent with the administrator's token, so the 400 comes from the page size of 501 and not
        // from a missing right.
        r = call(path, R"({"corpId":"corp-a","pageRow":501})", state_->admin);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(errOf(r), QStringLiteral("bad_page_row"));
    }
}

}  // namespace

}  // namespace task_admin_routes_test
