// The real zulvas-drogon serving the transfer-control routes: send-task creation over HTTP with its audit records
// and chunk directories, task lists, cancel and retry, the methods and body rules of each route helper, gate
// refusals, and the operations that answer "not_implemented" until their services exist.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <string>
#include <unistd.h>

namespace transfer_control_routes_test {

namespace {

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// Each prefix ends in a slash, so a test appends the bare operation name: kOut + "create" gives
// /api/v2/transfers/outbound-transfers/create.
const std::string kOut = "/api/v2/transfers/outbound-transfers/";
const std::string kIn = "/api/v2/transfers/inbound-transfers/";
const std::string kPolicy = "/api/v2/policies/policy-rules/";

// recipientsJson is spliced in unescaped, so it must be complete JSON text such as ["bob"]. The
// field dst stays "bob" whatever the recipients are, which is why audit rows show bob even when
// another recipient was asked for. The single file of 5000 bytes is the source of the 5000 in the
// ledger, quota and chunk length checks below.
std::string createBody(const QString& recipientsJson)
{
    return QStringLiteral(R"({"recipients":%1,"subject":"Plans","dst":"bob","fileList":{"fileCnt":1,"totalSize":5000,)"
                          R"("fileList":[{"name":"a.bin","size":5000,"hashScheme":"chunk-merkle-v1"}]}})")
        .arg(recipientsJson)
        .toStdString();
}

// The tests share one server process and one database, started once for the suite, so rows left by
// one test are visible to the next. For that reason the checks compare a count with one taken just
// before, filter by the task id just created, or read the newest row. A new test should do the
// same and not expect absolute table counts.
class TransferControlRoutes : public ::testing::Test {
protected:
    // The order matters: the configuration names the database, seeding fills it, and the server
    // starts last, when users, role, policy and sessions are already there. A failure is stored in
    // failure_ and reported by SetUp for each test.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        state_ = new State;
        // Gives the database path, corp id, session pepper and config path that the later steps
        // need. If it fails, nothing is seeded and the server is not started.
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        state_->dbPath = init.dbPath;
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        {
            // The inner block limits the life of this connection and its seeder, so both are gone
            // before the server process is started.
            TestSql conn(state_->dbPath);
            OrgSeeder seed(conn.db(), init.sessionPepper);
            const QString corp = init.corpId;
            state_->corpId = corp;
            state_->tenant = seed.tenant(corp);
            // Alice's id is kept because a later test compares it with the owner of the sender
            // reference. Bob's id is not kept; the tests that need it look it up by username.
            state_->alice = seed.user(state_->tenant, corp, QStringLiteral("alice"));
            seed.user(state_->tenant, corp, QStringLiteral("bob"));
            const qint64 manager = seed.user(state_->tenant, corp, QStringLiteral("manager"));
            // Only the manager gets policy:manage. GateRefusals depends on the contrast: the same
            // policy preview call is stopped at the permission check for alice but gets past it
            // for the manager.
            seed.assign(manager,
                        seed.tenantRole(state_->tenant, corp, QStringLiteral("policy_admin"), {QStringLiteral("policy:manage")}));
            // The tenant's fallback approval policy (one administrators' level): sends that name no approver
            // can be submitted.
            seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                     "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                     "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                      {corp, state_->tenant});
            state_->aliceToken = seed.tenantSession(state_->alice, state_->tenant, corp);
            state_->managerToken = seed.tenantSession(manager, state_->tenant, corp);
            // The seeding calls above are not checked one by one; the seeder's error is read here
            // once, after the last of them.
            if (!seed.error().isEmpty()) {
                *failure_ = "seeding failed: " + seed.error().toStdString();
                return;
            }
        }
        // The short-circuit means waiting for the port happens only after a successful start. If
        // either step fails, stop() supplies the server's error output for the message. The port
        // comes from the process object, and call() and gate() read it from there too.
        if (!proc_->start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(proc_->port())}) ||
            !proc_->waitForListening())
            *failure_ = "server did not start: " + proc_->stop().err.toStdString();
    }
    // Works for each way out of SetUpTestSuite, since all three objects are allocated before its
    // first return.
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete state_;
    }
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test sends requests to
    // a server that never came up.
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    // Pass an empty token to send a request without credentials; the server then answers
    // missing_bearer, as GateRefusals checks.
    static httptest::ApiReply call(const std::string& method, const std::string& target, const std::string& body,
                                   const QString& token)
    {
        return httptest::apiCall(proc_->port(), method, target, body, token);
    }
    // Opens a new connection for each call and drops it on return, so the test holds none while
    // the server handles a request. It also serves for UPDATE statements, where the returned value
    // is ignored.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(state_->dbPath);
        return conn.exec(sql, values);
    }
    // Counts over the whole table, for all users and tasks, so a result is useful only as a
    // difference between two calls.
    static qint64 events(const QString& type)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"), {type}).toLongLong();
    }

    // Values produced by seeding that the tests need later. The ids stay 0 until SetUpTestSuite
    // has filled them.
    struct State {
        QString dbPath;
        qint64 tenant = 0, alice = 0;
        QString aliceToken, managerToken;
        QString corpId;
    };
    // The front proxy's auth sub-request with its headers.
    static httptest::Response gate(const std::string& path, const std::string& headers)
    {
        // The request is assembled by hand, so the headers argument must end each header with
        // \r\n; the Content-Length line follows it directly and would otherwise merge with the
        // last header.
        const auto r = httptest::roundTrip(proc_->port(), "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + headers +
                                                              "Content-Length: 0\r\n\r\n");
        // With no reply, a default Response is returned, so the caller's expectations are compared
        // against that and an empty result is not dereferenced.
        return r ? *r : httptest::Response{};
    }
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* state_;
};

// Definitions of the static members; they stay null until SetUpTestSuite runs.
ServerProcess* TransferControlRoutes::proc_ = nullptr;
std::string* TransferControlRoutes::failure_ = nullptr;
TransferControlRoutes::State* TransferControlRoutes::state_ = nullptr;

TEST_F(TransferControlRoutes, CreateWritesTheTaskItsAuditRecordsAndChunkDirectories)
{
    // Taken before the request so that the checks below hold whatever other tests have already
    // created.
    const qint64 before = events(QStringLiteral("send.add"));
    const auto r = call("POST", kOut + "create", createBody(QStringLiteral(R"(["bob"])")), state_->aliceToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject data = r.body.value("data").toObject();
    const QString taskId = data.value("taskId").toString();
    // Fatal on purpose: the queries and the directory path below are built from this id and mean
    // nothing without it.
    ASSERT_EQ(taskId.size(), 26);
    EXPECT_EQ(data.value("approvalScenario").toString(), QStringLiteral("send.local_directory"));
    // The short name "bob" from the request comes back as a full address with the node name added.
    // The audit row below keeps the plain "bob".
    EXPECT_EQ(data.value("recipients").toArray().at(0).toObject().value("dstAddress").toString(),
              QStringLiteral("bob@node-test"));
    EXPECT_EQ(data.value("files").toArray().at(0).toObject().value("manifestState").toString(),
              QStringLiteral("building"));

    EXPECT_EQ(events(QStringLiteral("send.add")), before + 1);
    // Joining the columns with || lets one scalar query check the whole row. COALESCE is needed
    // because a NULL operand would turn the entire joined text into NULL; here a missing error
    // code leaves just the trailing bar.
    EXPECT_EQ(scalar(QStringLiteral("SELECT severity || '|' || src_node || '|' || src_address || '|' || dst_address || "
                                    "'|' || status || '|' || COALESCE(error_code,'') FROM audit_event WHERE "
                                    "event_type='send.add' AND task_id=?"),
                     {taskId})
                  .toString(),
              QStringLiteral("info|node-test|alice@node-test|bob|success|"));
    const QJsonObject details = QJsonDocument::fromJson(
                                    scalar(QStringLiteral("SELECT details_json FROM audit_event WHERE "
                                                          "event_type='send.add' AND task_id=?"),
                                           {taskId})
                                        .toString()
                                        .toUtf8())
                                    .object();
    EXPECT_EQ(details.value("subject").toString(), QStringLiteral("Plans"));
    EXPECT_EQ(details.value("fileCnt").toInt(), 1);
    // Compared with the send.add count, not with its own earlier value. This relies on the two
    // kinds of event having been equally frequent up to here: with before at 0, both must now be
    // 1.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                    "action_key='transfer.send'"))
                  .toLongLong(),
              before + 1);
    // The chunk directory must exist as soon as the task does, before any upload. For tenant 1 and
    // task T it is task/node-test/tenant-1/T/F000001/chunk below the data root.
    EXPECT_TRUE(QDir(QStringLiteral("%1/task/node-test/tenant-%2/%3/F000001/chunk")
                         .arg(proc_->dataRoot())
                         .arg(state_->tenant)
                         .arg(taskId))
                    .exists());

    // GET reaches the same operation; the display numbers go on.
    const auto again = call("GET", kOut + "create", createBody(QStringLiteral(R"(["bob"])")), state_->aliceToken);
    ASSERT_EQ(again.status, 200) << again.raw;
    // Checked separately because toString() on a JSON number yields an empty string, which would
    // make the comparison below fail without showing why.
    EXPECT_TRUE(again.body.value("data").toObject().value("displayNo").isString());
    // The number is compared as an integer: "7" for the first task requires "8" for the second. It
    // holds because no other task is created between the two requests.
    EXPECT_EQ(again.body.value("data").toObject().value("displayNo").toString().toInt(),
              data.value("displayNo").toString().toInt() + 1);
}

// Follows one created file through three tables: the content object with its logical size, the
// artifact that names its place on disk, and the references that tie it to the sender and the
// receiver.
TEST_F(TransferControlRoutes, CreateRegistersTheFileInTheContentLedger)
{
    const auto r = call("POST", kOut + "create", createBody(QStringLiteral(R"(["bob"])")), state_->aliceToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString taskId = r.body.value("data").toObject().value("taskId").toString();
    const qint64 filePk = scalar(QStringLiteral("SELECT f.id FROM task_file f JOIN task t ON t.id=f.task_pk WHERE "
                                                "t.task_id=?"),
                                 {taskId})
                              .toLongLong();
    // A query without a row gives a null value, which converts to 0, so this also catches a
    // missing task_file row before its id is used below.
    ASSERT_GT(filePk, 0);
    // The object's key is the task_file row id as text, so file 4 gives
    // task_file|4|5000|NULL|chunk-merkle-v1|node-test|active. The literal NULL comes from COALESCE
    // and shows that no SHA-256 is stored at creation.
    EXPECT_EQ(scalar(QStringLiteral("SELECT o.origin_kind || '|' || o.origin_key || '|' || o.logical_size || '|' || "
                                    "COALESCE(o.sha256,'NULL') || '|' || o.hash_scheme || '|' || o.node_id || '|' || "
                                    "o.state FROM content_object o JOIN task_file f ON f.content_object_id=o.id "
                                    "WHERE f.id=?"),
                     {filePk})
                  .toString(),
              QStringLiteral("task_file|%1|5000|NULL|chunk-merkle-v1|node-test|active").arg(filePk));
    // The stored path is relative to the data root and names the same directory that the first
    // test finds on disk. The manifest is still building and the artifact still staging, as no
    // chunk has been sent.
    EXPECT_EQ(scalar(QStringLiteral("SELECT artifact_type || '|' || relative_path || '|' || manifest_state || '|' || "
                                    "state FROM content_artifact WHERE file_pk=?"),
                     {filePk})
                  .toString(),
              QStringLiteral("chunk|task/node-test/tenant-%1/%2/F000001/chunk|building|staging")
                  .arg(state_->tenant)
                  .arg(taskId));
    const qint64 bob = scalar(QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username='bob'"),
                              {state_->tenant})
                           .toLongLong();
    // The inner query orders by id, so the sender's reference is expected before the receiver's.
    // The sender's key is task and file; the receiver's adds the address, which keeps the keys of
    // several recipients apart. In the expected text %1 occurs twice, and one arg() call fills
    // both places.
    EXPECT_EQ(scalar(QStringLiteral("SELECT group_concat(reference_type || '|' || reference_key || '|' || "
                                    "owner_user_id, ' ') FROM (SELECT * FROM content_reference WHERE file_pk=? "
                                    "ORDER BY id)"),
                     {filePk})
                  .toString(),
              QStringLiteral("sender|%1:F000001|%2 receiver|%1:F000001:bob@node-test|%3")
                  .arg(taskId)
                  .arg(state_->alice)
                  .arg(bob));
}

// The account quota over HTTP: a local recipient's limit refuses the send with 507 and leaves no row; a created
// task holds its reservation bound to it, and cancelling gives it back.
TEST_F(TransferControlRoutes, AccountQuotaRefusesThenBindsAndCancelReleases)
{
    const qint64 bob = scalar(QStringLiteral("SELECT id FROM app_user WHERE username='bob'")).toLongLong();
    // 300 bytes is far below the 5000 of the file, so the send must be refused on bob's account
    // although alice is the one sending. An UPDATE changes only an existing row, so bob's policy
    // row has to be there already.
    scalar(QStringLiteral("UPDATE account_storage_policy SET limit_bytes=300 WHERE user_id=?"), {bob});
    // Both tables are counted before the refused request, to show that it leaves neither a task
    // nor a reservation behind.
    const qint64 tasks = scalar(QStringLiteral("SELECT COUNT(*) FROM task")).toLongLong();
    const qint64 rows = scalar(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation")).toLongLong();
    auto r = call("POST", kOut + "create", createBody(QStringLiteral(R"(["bob"])")), state_->aliceToken);
    EXPECT_EQ(r.status, 507) << r.raw;
    EXPECT_NE(r.raw.find("account_quota_exceeded"), std::string::npos) << r.raw;
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task")).toLongLong(), tasks);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation")).toLongLong(), rows);

    // Bob's limit must be lifted again, because the rest of this test and the other tests send to
    // him in the same database. The checks above are non-fatal, so a failure there still reaches
    // this reset.
    scalar(QStringLiteral("UPDATE account_storage_policy SET limit_bytes=NULL WHERE user_id=?"), {bob});
    r = call("POST", kOut + "create", createBody(QStringLiteral(R"(["bob"])")), state_->aliceToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString taskId = r.body.value("data").toObject().value("taskId").toString();
    const QString reservation = r.body.value("data")
                                    .toObject()
                                    .value("accountStorageReservation")
                                    .toObject()
                                    .value("reservationId")
                                    .toString();
    // The task row must carry the same reservation id that the reply gave to the client.
    EXPECT_EQ(scalar(QStringLiteral("SELECT account_quota_reservation_id FROM task WHERE task_id=?"), {taskId})
                  .toString(),
              reservation);
    // One file for one recipient gives two active reservation rows bound to the task, each
    // granting the full 5000 bytes.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation r JOIN task t ON "
                                    "t.id=r.task_pk WHERE t.task_id=? AND r.state='active' AND r.granted_bytes=5000"),
                     {taskId})
                  .toLongLong(),
              2);
    r = call("POST", kOut + "cancel", QStringLiteral(R"({"taskId":"%1"})").arg(taskId).toStdString(),
             state_->aliceToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    // Only active rows are counted, so a cancelled reservation may stay in the table in another
    // state.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM account_storage_reservation WHERE reservation_id=? AND "
                                    "state='active'"),
                     {reservation})
                  .toLongLong(),
              0);
}

// Takes one task through its states: waiting "W" after creation, "C" after the cancel, and then a
// refused retry that leaves it at "C".
TEST_F(TransferControlRoutes, ListCancelAndRetryACreatedTask)
{
    const auto created = call("POST", kOut + "create", createBody(QStringLiteral(R"(["bob"])")), state_->aliceToken);
    ASSERT_EQ(created.status, 200) << created.raw;
    const QString taskId = created.body.value("data").toObject().value("taskId").toString();
    // Searching by the task id narrows the list to this task, so a total of 1 holds even though
    // other tests have created tasks for the same user.
    const std::string byId = QStringLiteral(R"({"kw":"%1"})").arg(taskId).toStdString();

    const auto listed = call("POST", kOut + "search", byId, state_->aliceToken);
    ASSERT_EQ(listed.status, 200) << listed.raw;
    const QJsonObject page = listed.body.value("data").toObject();
    EXPECT_EQ(page.value("total").toInt(), 1);
    const QJsonObject row = page.value("rows").toArray().at(0).toObject();
    EXPECT_EQ(row.value("taskId").toString(), taskId);
    EXPECT_EQ(row.value("status").toString(), QStringLiteral("W"));
    EXPECT_EQ(row.value("fileList").toArray().size(), 1);
    EXPECT_TRUE(row.value("uploadResumable").isBool());

    // Cancel and retry take the same body, so one string serves both requests.
    const std::string body = QStringLiteral(R"({"taskId":"%1"})").arg(taskId).toStdString();
    const auto cancelled = call("POST", kOut + "cancel", body, state_->aliceToken);
    ASSERT_EQ(cancelled.status, 200) << cancelled.raw;
    const QJsonObject reply = cancelled.body.value("data").toObject();
    EXPECT_EQ(reply.value("status").toString(), QStringLiteral("C"));
    EXPECT_EQ(reply.value("cleanupStatus").toString(), QStringLiteral("done"));
    EXPECT_EQ(reply.value("cleanupTaskCount").toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='task.cancel' AND task_id=?"),
                     {taskId})
                  .toLongLong(),
              1);

    // A cancelled task cannot be retried. The reply is a state conflict, not a "not found",
    // because the task row still exists.
    const auto retried = call("POST", kOut + "retry", body, state_->aliceToken);
    EXPECT_EQ(retried.status, 409) << retried.raw;
    EXPECT_EQ(retried.body.value("err").toString(), QStringLiteral("state_conflict"));
    // The outbound list still shows the cancelled task.
    const auto after = call("POST", kOut + "search", byId, state_->aliceToken);
    EXPECT_EQ(after.body.value("data").toObject().value("rows").toArray().at(0).toObject().value("status").toString(),
              QStringLiteral("C"));
}

TEST_F(TransferControlRoutes, FailedCreateIsAuditedAsFailure)
{
    const qint64 tasks = scalar(QStringLiteral("SELECT COUNT(*) FROM task")).toLongLong();
    // The recipient does not exist, but dst in the body is still "bob". The audit row below
    // therefore shows bob as its destination, not the unknown name.
    const auto r = call("POST", kOut + "create", createBody(QStringLiteral(R"(["nobody"])")), state_->aliceToken);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.raw, R"({"err":"dst_user_not_found"})");
    // The refusal must leave no partly written task behind.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task")).toLongLong(), tasks);
    // The newest failure row is the one for this request, as nothing else is sent in between. No
    // task was created, so its task id is empty and the expected text has two bars in a row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT severity || '|' || COALESCE(task_id,'') || '|' || dst_address || '|' || "
                                    "error_code FROM audit_event WHERE event_type='send.add.failure' ORDER BY id DESC "
                                    "LIMIT 1"))
                  .toString(),
              QStringLiteral("warning||bob|dst_user_not_found"));
}

TEST_F(TransferControlRoutes, RequiredBodiesAreObjects)
{
    const qint64 failures = events(QStringLiteral("send.add.failure"));
    // Three different ways to miss a JSON object: no body, valid JSON of another type, and text
    // that does not parse. All must end in the same bad_json reply.
    for (const std::string& body : {std::string(), std::string("[1]"), std::string("{")}) {
        const auto r = call("POST", kOut + "create", body, state_->aliceToken);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.raw, R"({"err":"bad_json"})") << body;
    }
    // The operation was never called, so no event of its own was written.
    EXPECT_EQ(events(QStringLiteral("send.add.failure")), failures);
}

TEST_F(TransferControlRoutes, MethodsOfTheRouteHelpers)
{
    // A null err means that only the status is compared.
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        int status;
        const char* err;
    };
    // The bodies tell two refusals apart. "{}" is a valid object, so it passes the body rule and
    // gets the operation's own error, while "" stops earlier with bad_json. The GET rows with "{}"
    // show which operations also accept GET with a body: search, acknowledge and delete do, the
    // chunk-manifest ones answer 405. upload-capabilities is the reverse: it takes its input from
    // the query and refuses POST.
    const std::vector<Case> cases{{"POST", kOut + "upload-capabilities", "{}", 405, nullptr},
                                  {"GET", kOut + "upload-capabilities?taskId=T1", "", 200, nullptr},
                                  {"GET", kOut + "chunk-manifest/batch", "{}", 405, nullptr},
                                  {"POST", kOut + "chunk-manifest/batch", "{}", 400, "bad_manifest_batch"},
                                  {"POST", kOut + "chunk-manifest/commit", "{}", 400, "bad_manifest_commit"},
                                  {"GET", kOut + "chunk-manifest/commit", "{}", 405, nullptr},
                                  {"POST", kOut + "chunk-manifest/commit", "", 400, "bad_json"},
                                  {"GET", kOut + "acknowledge", "{}", 400, "bad_send_ack_request"},
                                  {"POST", kOut + "resume", "{}", 400, "bad_send_resume_request"},
                                  {"GET", kOut + "search", "{}", 200, nullptr},
                                  {"POST", kOut + "search", "", 400, "bad_json"},
                                  {"POST", kOut + "security-pipeline-skeleton", "{}", 200, nullptr},
                                  {"POST", kOut + "mutate", "{}", 400, "bad_clone_delivery_request"},
                                  {"GET", kOut + "delete", "{}", 400, "bad_task_delete_request"},
                                  {"POST", kIn + "delete", "{}", 400, "bad_task_delete_request"},
                                  {"POST", kIn + "delete", "", 400, "bad_json"},
                                  {"GET", kIn + "search", "{}", 200, nullptr}};
    for (const Case& c : cases) {
        const auto r = call(c.method, c.path, c.body, state_->aliceToken);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.raw;
        if (c.err) {
            EXPECT_EQ(r.body.value("err").toString().toStdString(), c.err) << c.path;
        }
    }
}

// Each request names a task that does not exist, and each must still leave a failure event with
// the requested task id or file id. The details are compared as exact text, so the order of the
// JSON keys counts too.
TEST_F(TransferControlRoutes, CancelRetryAndCloneWriteTheirFailureEvents)
{
    const auto cancel = call("POST", kOut + "cancel", R"({"taskId":"T-X","corpId":7})", state_->aliceToken);
    EXPECT_EQ(cancel.status, 403);  // a corpId other than the caller's own is refused by the scope
    // The event is filed under the caller's own corp, corp-test, and not under the 7 from the
    // request.
    EXPECT_EQ(scalar(QStringLiteral("SELECT severity || '|' || task_id || '|' || error_code || '|' || corp_id || '|' "
                                    "|| details_json FROM audit_event WHERE event_type='task.cancel.failure' ORDER BY "
                                    "id DESC LIMIT 1"))
                  .toString(),
              QStringLiteral(R"(warning|T-X|forbidden|corp-test|{"existing":false})"));
    const auto retry = call("GET", kOut + "retry", R"({"taskId":"T-Y"})", state_->aliceToken);
    EXPECT_EQ(retry.status, 404);
    // There is no task to read a status from, so the recorded status is an empty string.
    EXPECT_EQ(scalar(QStringLiteral("SELECT task_id || '|' || details_json FROM audit_event WHERE "
                                    "event_type='task.retry.failure' ORDER BY id DESC LIMIT 1"))
                  .toString(),
              QStringLiteral(R"(T-Y|{"status":""})"));
    const auto clone =
        call("POST", kOut + "mutate", R"({"taskId":"T-Z","sourceTaskId":5,"recipients":["a","b"]})", state_->aliceToken);
    EXPECT_EQ(clone.status, 404);
    // The recorded sourceTaskId is "T-Z", the taskId of the request, and not the number 5 sent as
    // sourceTaskId. The recipient count is taken from the request, while the delivery count is 0
    // because nothing was cloned.
    EXPECT_EQ(scalar(QStringLiteral("SELECT task_id || '|' || src_address || '|' || details_json FROM audit_event "
                                    "WHERE event_type='send.clone_deliveries.failure' ORDER BY id DESC LIMIT 1"))
                  .toString(),
              QStringLiteral(R"(T-Z|alice@node-test|{"deliveryCount":0,"recipientCount":2,"sourceTaskId":"T-Z"})"));
    // An acknowledgement failure is recorded too.
    const auto ack = call("POST", kOut + "acknowledge", R"({"taskId":"T-A","fileId":"F000001","chunkIdx":3})",
                          state_->aliceToken);
    EXPECT_EQ(ack.status, 404);
    // The chunk index is repeated from the request; both chunk counts are 0, as there is no task
    // to take them from.
    EXPECT_EQ(scalar(QStringLiteral("SELECT file_id || '|' || details_json FROM audit_event WHERE "
                                    "event_type='send.ack.failure' ORDER BY id DESC LIMIT 1"))
                  .toString(),
              QStringLiteral(R"(F000001|{"chunkCnt":0,"chunkFinCnt":0,"chunkIdx":3})"));
}

TEST_F(TransferControlRoutes, GateRefusals)
{
    auto r = call("POST", kOut + "create", createBody(QStringLiteral(R"(["bob"])")), QString());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.raw, R"({"err":"missing_bearer"})");

    const qint64 denials = events(QStringLiteral("permission.denied"));
    // Alice has a valid session but no policy:manage, so this is a 403 and not a 401, and the
    // refusal adds one permission.denied event.
    r = call("POST", kPolicy + "preview", "{}", state_->aliceToken);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.raw, R"({"err":"permission_denied"})");
    EXPECT_EQ(events(QStringLiteral("permission.denied")), denials + 1);

    // The manager holds the permission: the operation answers, with an empty body and the query items.
    const qint64 policyOps = scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' "
                                                   "AND action_key='policy.read'"))
                                 .toLongLong();
    // This read operation accepts both methods without a body. Each successful call writes one
    // policy.read event, which gives the policyOps + 2 below.
    for (const std::string& method : {std::string("GET"), std::string("POST")}) {
        r = call(method, kPolicy + "read-catalog?category=access", "", state_->managerToken);
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_TRUE(r.body.value("data").toObject().value("actions").isArray()) << r.raw;
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                    "action_key='policy.read'"))
                  .toLongLong(),
              policyOps + 2);
    // A failed preview writes no preview event.
    const qint64 previews = events(QStringLiteral("policy.preview"));
    // The manager holds the permission, so this 403 comes from naming a foreign corp.
    r = call("POST", kPolicy + "preview", R"({"corpId":"another-corp","context":{}})", state_->managerToken);
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(events(QStringLiteral("policy.preview")), previews);
}

}  // namespace

// Plays the front proxy: it creates a real task, then asks the gate about uploading and
// downloading its file. The upload and download paths are built from the ids in the creation
// reply, so the gate has to match them to an existing task.
TEST_F(TransferControlRoutes, FileChannelGateAnswersTheProxy)
{
    const std::string gatePath = "/internal/nginx/v1/auth/file-channel";
    const auto created = call("POST", kOut + "create", createBody(QStringLiteral(R"(["bob"])")), state_->aliceToken);
    ASSERT_EQ(created.status, 200) << created.raw;
    const QJsonObject data = created.body.value("data").toObject();
    const std::string taskId = data.value("taskId").toString().toStdString();
    const std::string fileId = data.value("files").toArray().at(0).toObject().value("fileId").toString().toStdString();
    const std::string corp = state_->corpId.toStdString();
    // Names the first chunk, with its index padded to six digits. The 5000 byte file fits in this
    // one chunk, so 5000 is the only length the gate accepts for it.
    const std::string upload = "/file-channel/v1/task-upload/" + corp + "/" + taskId + "/" + fileId + "/chunk/000000";
    const std::string download = "/file-channel/v1/task-download/" + corp + "/" + taskId + "/" + fileId;
    // Ends in \r\n so that further headers can be appended directly. The second header carries the
    // process id of this test.
    const std::string bearer = "Authorization: Bearer " + state_->aliceToken.toStdString() +
                               "\r\nX-Vyr-Rate-Limit-Owner-Pid: " + std::to_string(::getpid()) + "\r\n";

    // Without a bearer, in auth-request mode: mapped to 403, the real status in X-Vyr-Status.
    auto r = gate(gatePath, "X-Vyr-Auth-Transport: NGINX-Auth-Request\r\nX-Original-Method: PUT\r\nX-Original-URI: " +
                                upload + "\r\nX-Vyr-Content-Length: 5000\r\n");
    // The marker is written in mixed case here and in lower case below, so its value must be
    // matched without regard to case. The mapping matters because nginx's auth_request passes on
    // only 401 and 403 as refusals and turns other non-2xx statuses into an error.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("X-Vyr-Status"), "401");
    EXPECT_EQ(r.header("X-Vyr-Error"), "missing_bearer");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.body, R"({"err":"missing_bearer"})");

    // Granted: an empty body and where to store the chunk.
    r = gate(gatePath, bearer + "X-Vyr-Auth-Transport: nginx-auth-request\r\nX-Original-Method: PUT\r\nX-Original-URI: " +
                           upload + "\r\nX-Vyr-Content-Length: 5000\r\n");
    EXPECT_EQ(r.status, 204) << r.body;
    // This is the chunk directory made at creation, given below the data root with a leading
    // slash, plus the chunk's file name.
    EXPECT_EQ(r.header("X-Vyr-Upload-Rel"), "/task/node-test/tenant-" + std::to_string(state_->tenant) + "/" +
                                                  taskId + "/" + fileId + "/chunk/000000");
    // A wrong length: 400 mapped to 403 in auth-request mode, unmapped without the marker.
    r = gate(gatePath, bearer + "X-Vyr-Auth-Transport: nginx-auth-request\r\nX-Original-Method: PUT\r\nX-Original-URI: " +
                           upload + "\r\nX-Vyr-Content-Length: 4999\r\n");
    // One byte short of the expected 5000 is enough for a refusal.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("X-Vyr-Status"), "400");
    // The code with the length the chunk must have.
    EXPECT_EQ(r.header("X-Vyr-Error"), "chunk_length_mismatch:Content-Length must be 5000");
    // The same request without the transport marker: the status arrives as it is, and the body
    // carries the same error text that the header held above.
    r = gate(gatePath, bearer + "X-Original-Method: PUT\r\nX-Original-URI: " + upload +
                           "\r\nX-Vyr-Content-Length: 4999\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"err":"chunk_length_mismatch:Content-Length must be 5000"})");

    // A download is never mapped, is audited, and may authenticate with the download cookie.
    const qint64 denied = events(QStringLiteral("download.denied"));
    // Several parsing rules in one request. The method is accepted in lower case. The cookie name
    // is case-sensitive, so Vyr_Download_Token=x must not be taken, and the nameless "=y" must be
    // skipped. The right cookie is percent-encoded and has to be decoded. There is no bearer
    // header, so reaching the 409 below proves that the cookie was accepted.
    r = gate(gatePath, "X-Vyr-Auth-Transport: nginx-auth-request\r\nX-Original-Method: get\r\nX-Original-URI: " +
                           download + "\r\nCookie: other=1; Vyr_Download_Token=x; =y; vyr_download_token=" +
                           QUrl::toPercentEncoding(state_->aliceToken).toStdString() + "\r\n");
    EXPECT_EQ(r.status, 409);  // the task still waits for its files and its approval
    EXPECT_EQ(r.header("X-Vyr-Error"), "state_conflict");
    EXPECT_EQ(events(QStringLiteral("download.denied")), denied + 1);
    // The refused download is tied to its task in the audit, with the same error code that the
    // proxy receives.
    EXPECT_EQ(scalar(QStringLiteral("SELECT task_id || '|' || status || '|' || error_code FROM audit_event WHERE "
                                    "event_type='download.denied' ORDER BY id DESC LIMIT 1"))
                  .toString()
                  .toStdString(),
              taskId + "|failure|state_conflict");

    // The peer route is registered; with node authentication off every peer is refused, never mapped.
    r = gate("/internal/nginx/v1/auth/node-transfer", "X-Vyr-Auth-Transport: nginx-auth-request\r\n");
    // The request carries the auth-request marker, yet the 503 is not turned into 403 as it would
    // be for an upload; X-Vyr-Status repeats the same value.
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("X-Vyr-Error"), "node_auth_disabled");
    EXPECT_EQ(r.header("X-Vyr-Status"), "503");
}

}  // namespace transfer_control_routes_test
