// The service dispatch of plain declared routes, with the gate replaced by a fake: gate refusal, the
// request's connection, the two body rules, the operation's error and status, the user-operation audit
// and a throwing operation, each seen as the client sees it.
#include "core/vyrn_config.h"
#include "core/vyrn_http_meta.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"
#include "support/temp_config.h"
#include "zulvas_test_paths.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QMutex>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What the fake gate answers, set per case.
struct FakeGate {
    // Accepting is the default, so a case that does not touch the gate gets through to the
    // operation.
    bool accept = true;
    QString err;
    int status = 200;
    // Written while a request is served and read by the test once the reply has arrived; nothing
    // locks it, so a case must not read it while a request is still running.
    QString seenIdentity;
};
// Global because fakeAuthorize is a plain function with no context of its own. It outlives a test,
// so SetUp puts a default one in its place.
FakeGate g_gate;

// Stands in for the real gate. A refusal fills in the error and the status, leaves the caller
// untouched and returns false; an acceptance names a fixed caller, whose username the operation
// echoes, so a reply with "alice" in it proves that the gate's caller reached the operation.
bool fakeAuthorize(const VyrnConfig&, const VyrnHttpRequestMeta& meta, AuthUser* caller, QString* err, int* status)
{
    // Noted before the decision, so it is recorded for refused requests too.
    g_gate.seenIdentity = meta.requestIdentity;
    if (!g_gate.accept) {
        *err = g_gate.err;
        *status = g_gate.status;
        return false;
    }
    caller->userId = 7;
    caller->username = QStringLiteral("alice");
    caller->corpId = QStringLiteral("corp-test");
    *status = 200;
    return true;
}

// Counted on the serving side and read by the test's thread, hence atomic.
std::atomic<int> g_operationCalls{0};

// A service as route files bind them: built per request from the configuration and the connection.
class EchoService {
public:
    EchoService(const VyrnConfig&, QSqlDatabase db) : db_(std::move(db)) {}
    // The body's "mode" picks the outcome. Any other value, or none, echoes the body with "caller"
    // and "dbOpen" added. QJsonObject keeps its keys sorted, so the expected replies list them
    // alphabetically, not in the order they were inserted: {"a":5} comes back as a, caller,
    // dbOpen.
    QJsonObject run(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
    {
        // Comes before every mode, so failing and throwing runs count as calls as well.
        ++g_operationCalls;
        const QString mode = body.value(QStringLiteral("mode")).toString();
        // Reports an error but leaves the status alone. The client then gets 200, while the audit
        // record gets 400.
        if (mode == QLatin1String("error200")) {
            *err = QStringLiteral("tenant_not_found");
            return {};
        }
        if (mode == QLatin1String("dbfull")) {
            // A step whose write the database refused for want of space, reported as the step's own failure.
            *err = QStringLiteral("account_quota_reservation_commit_failed: database or disk is full");
            *status = 500;
            return {};
        }
        if (mode == QLatin1String("broken")) {
            *err = QStringLiteral("task_row_unreadable");
            *status = 500;
            return {};
        }
        // Changes only the status and goes on to the normal echo, so the reply has both 201 and
        // data.
        if (mode == QLatin1String("created"))
            *status = 201;
        if (mode == QLatin1String("throw"))
            throw std::runtime_error("operation failed");
        QJsonObject result = body;
        result.insert(QStringLiteral("caller"), caller.username);
        // Shows in the reply that the dispatch handed over a connection that was already open.
        result.insert(QStringLiteral("dbOpen"), db_.isOpen());
        return result;
    }

private:
    QSqlDatabase db_;
};

constexpr char kPlainPath[] = "/api/v2/approvals/approval-policies/read";       // no audit action
constexpr char kRequiredPath[] = "/api/v2/approvals/approval-policies/update";  // no audit action
constexpr char kAuditedPath[] = "/api/v2/approvals/approval-requests/approve";  // "approval.decide"

// SetUp prepares the registry and the app but starts nothing. Each case first adjusts config if it
// needs to, then calls route(), then starts the server, because route() copies config and later
// changes would not reach the handler.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(dir.isValid());
        config.nodeId = QStringLiteral("node-test");
        config.tenant.corpId = QStringLiteral("corp-test");
        config.dataRoot = dir.path();
        config.dbPath = dir.filePath(QStringLiteral("zulvas.db"));
        // The gate and the counter are globals, so values left by an earlier case would otherwise
        // leak into this one.
        g_gate = FakeGate();
        g_operationCalls = 0;
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
    }
    void TearDown() override
    {
        // The server stops before its routes are taken away. The app is a member of the fixture
        // and is destroyed after TearDown, so the global pointer to it has to be cleared here.
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
    }

    // Registers a path whose handler sends the request through the real dispatch, with
    // fakeAuthorize as the gate and an EchoService as the operation. The handler holds its own
    // copy of config and of the body rule.
    void route(const char* path, VyrnDrogonBodyRule rule)
    {
        const VyrnConfig copy = config;
        vyrnDrogonRegisterDeclaredHandler(
            QString::fromLatin1(path),
            [copy, rule](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
                vyrnDrogonDispatchService(
                    copy, request, std::move(reply), rule,
                    [&copy](QSqlDatabase db, const AuthUser& caller, const QJsonObject& body, QString* err,
                            int* status) {
                        // Built inside the operation, so each call has its own service around the
                        // connection the dispatch passes in.
                        EchoService service(copy, db);
                        return service.run(caller, body, err, status);
                    },
                    fakeAuthorize);
            },
            vyrnDrogonGetPostMethods());
    }

    // Sends one request on a connection of its own and waits for the reply; nullopt means that
    // connecting failed or that no reply could be read. The headers text is pasted in as it
    // stands, so every line in it must end with \r\n.
    std::optional<httptest::Response> post(const std::string& target, const std::string& body,
                                           const std::string& headers = {})
    {
        httptest::Client client;
        if (!client.connect("127.0.0.1", server.port()))
            return std::nullopt;
        client.send("POST " + target + " HTTP/1.1\r\nHost: t\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.read();
    }

    QTemporaryDir dir;
    VyrnConfig config;
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
};

TEST_F(Dispatch, GateRefusalAnswersItsCodeAndStatusWithoutTheOperation)
{
    route(kPlainPath, VyrnDrogonBodyRule::Optional);
    ASSERT_TRUE(server.start());
    struct Case {
        const char* err;
        int status;
        const char* body;
    };
    // An empty error from the gate is answered as "unauthorized", while a named one such as
    // "session_expired" goes out as it is; in both cases the gate's own status is used.
    for (const Case& c : {Case{"", 403, R"({"err":"unauthorized"})"},
                          Case{"session_expired", 401, R"({"err":"session_expired"})"}}) {
        g_gate.accept = false;
        g_gate.err = QString::fromLatin1(c.err);
        g_gate.status = c.status;
        const auto r = post(kPlainPath, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.err;
        EXPECT_EQ(r->body, c.body) << c.err;
    }
    EXPECT_EQ(g_operationCalls.load(), 0);
}

TEST_F(Dispatch, ConnectionThatCannotOpenAnswers500WithTheOpenError)
{
    // SQLite creates a missing database file but not missing directories, so opening this path
    // fails. It must be set before route() copies config.
    config.dbPath = dir.filePath(QStringLiteral("missing/dir/zulvas.db"));
    route(kPlainPath, VyrnDrogonBodyRule::Optional);
    ASSERT_TRUE(server.start());
    const auto r = post(kPlainPath, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // rfind with position 0 tests for a prefix: the reply must start with this code, and whatever
    // detail follows it is left open.
    EXPECT_EQ(r->body.rfind(R"({"err":"db_open_failed)", 0), 0u) << r->body;
    EXPECT_EQ(g_operationCalls.load(), 0);
}

TEST_F(Dispatch, BodyRulesDecideWhatReachesTheOperation)
{
    route(kPlainPath, VyrnDrogonBodyRule::Optional);
    route(kRequiredPath, VyrnDrogonBodyRule::Required);
    ASSERT_TRUE(server.start());
    struct Case {
        const char* target;
        const char* body;
        int status;
        const char* reply;
    };
    // "[]" is valid JSON but not an object, so both rules refuse it. In the accepted rows the type
    // shows where a value came from: a taken from the query is the string "1", while a taken from
    // the body is the number 5, which also wins when both name the key.
    for (const Case& c : {
             Case{kRequiredPath, "", 400, R"({"err":"bad_json"})"},
             Case{kRequiredPath, "[]", 400, R"({"err":"bad_json"})"},
             Case{kPlainPath, "[]", 400, R"({"err":"bad_json"})"},
             // Required: the body only, never the query.
             Case{"/api/v2/approvals/approval-policies/update?x=1", R"({"a":5})", 200,
                  R"({"data":{"a":5,"caller":"alice","dbOpen":true}})"},
             // Optional: blank body, query items fill in, the first of a repeated key wins, "+" stays.
             Case{"/api/v2/approvals/approval-policies/read?a=1&a=2&b=+x", "  ", 200,
                  R"({"data":{"a":"1","b":"+x","caller":"alice","dbOpen":true}})"},
             Case{"/api/v2/approvals/approval-policies/read?a=1", R"({"a":5})", 200,
                  R"({"data":{"a":5,"caller":"alice","dbOpen":true}})"},
         }) {
        const auto r = post(c.target, c.body);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r->body, c.reply) << c.target << " " << c.body;
    }
    // Three of the six rows are answered with 200, and only those may have run the operation.
    EXPECT_EQ(g_operationCalls.load(), 3) << "refused bodies never reach the operation";
}

TEST_F(Dispatch, OperationStatusAndErrorShapeTheReply)
{
    route(kPlainPath, VyrnDrogonBodyRule::Optional);
    ASSERT_TRUE(server.start());
    const auto error200 = post(kPlainPath, R"({"mode":"error200"})");
    ASSERT_TRUE(error200);
    EXPECT_EQ(error200->status, 200) << "the status the operation left, even with an error";
    EXPECT_EQ(error200->body, R"({"err":"tenant_not_found"})");

    const auto created = post(kPlainPath, R"({"mode":"created"})");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    EXPECT_EQ(created->body, R"({"data":{"caller":"alice","dbOpen":true,"mode":"created"}})");

    // The exception's own text, "operation failed", must not reach the client, which sees only the
    // general code.
    const auto thrown = post(kPlainPath, R"({"mode":"throw"})");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    EXPECT_EQ(thrown->body, R"({"err":"internal_error"})");

    const auto after = post(kPlainPath, "{}");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << "the same thread serves on after a throw";
}

// The warnings the dispatch writes, kept while a case runs.
QMutex g_logMutex;
// Guarded by g_logMutex, because Qt calls the message handler on whichever thread logs, while the
// test reads the list from its own.
std::vector<std::string> g_warnings;
// Set only while keepWarnings is installed; when it is null, messages are kept but not passed on.
QtMessageHandler g_previousHandler = nullptr;

// Keeps warnings only, but passes messages of every type on to the earlier handler, so the normal
// log output is not lost while a case listens.
void keepWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg) {
        // Released before the message is passed on, so the earlier handler never runs under this
        // lock.
        QMutexLocker lock(&g_logMutex);
        g_warnings.push_back(text.toStdString());
    }
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

// Returns copies of the kept lines that contain the text, so the caller can look at them without
// holding the lock.
std::vector<std::string> warningsAbout(const std::string& needle)
{
    QMutexLocker lock(&g_logMutex);
    std::vector<std::string> found;
    for (const std::string& line : g_warnings)
        if (line.find(needle) != std::string::npos)
            found.push_back(line);
    return found;
}

// The log line of a failed operation names the status the client got: a step that met a full database is answered
// as the storage refusal, and its line must not say 500 for it.
TEST_F(Dispatch, FailedOperationLogNamesTheStatusSent)
{
    route(kPlainPath, VyrnDrogonBodyRule::Optional);
    ASSERT_TRUE(server.start());
    {
        QMutexLocker lock(&g_logMutex);
        g_warnings.clear();
    }
    g_previousHandler = qInstallMessageHandler(keepWarnings);
    // code is what the client must see and logged is what the operation itself reported. They
    // differ for "dbfull": the operation says 500 with its own step's error, the client gets 507
    // with storage_metadata_unavailable, and the log line pairs the operation's error with the
    // 507. For "broken" both sides agree on 500.
    struct Case {
        const char* mode;
        int status;
        const char* code;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"dbfull", 507, "storage_metadata_unavailable", "account_quota_reservation_commit_failed"},
        {"broken", 500, "task_row_unreadable", "task_row_unreadable"},
    };
    // Replies are only collected here and checked later: a failing ASSERT would leave the function
    // at once, with keepWarnings still installed.
    std::vector<std::optional<httptest::Response>> replies;
    for (const Case& c : cases)
        replies.push_back(post(kPlainPath, std::string(R"({"mode":")") + c.mode + R"("})"));
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(replies[i]) << c.mode;
        EXPECT_EQ(replies[i]->status, c.status) << c.mode;
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(replies[i]->body)).object();
        EXPECT_EQ(body.value(QStringLiteral("err")).toString().toStdString(), c.code) << replies[i]->body;
        // Looks for the operation's own error, not the client's code, since that is what the line
        // must keep for finding the failed step.
        const std::vector<std::string> lines = warningsAbout(std::string("err=") + c.logged);
        ASSERT_EQ(lines.size(), 1u) << c.mode;
        // The space after the number closes it, so a longer number that begins with the same
        // digits would not match.
        EXPECT_NE(lines[0].find("operation failed with status " + std::to_string(c.status) + " "), std::string::npos)
            << lines[0];
    }
}

// The audit record of a route that names an action: written on the request's connection with the status
// raised to 400 for an error reported with 200, and under the identity the gate saw.
TEST_F(Dispatch, AuditedRouteRecordsTheRaisedStatusUnderTheGatesIdentity)
{
    // Replaces the config from SetUp with one loaded from a file written for this case. It has to
    // happen before route(), which copies it, and the setup and checking connections below use it
    // too.
    config = [this] {
        QString err;
        const QString path = zulvas_test::writeConfigJson(dir.filePath(QStringLiteral("config.json")),
                                                          zulvas_test::minimalValidConfig(dir.path()));
        return loadConfig(path, &err);
    }();
    // The override is shared by all VyrnDb objects, so it is cleared again as soon as the schema
    // has been created.
    VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
    {
        // The setup connection lives only in this block and is gone before the server starts.
        VyrnDb db(config);
        QString err;
        ASSERT_TRUE(db.initFreshSchema(&err)) << err.toStdString();
        ASSERT_TRUE(db.ensureRuntimeState(&err)) << err.toStdString();
        // Adds the corp that the fake gate gives its caller; OR IGNORE lets this succeed even if
        // the row is already there.
        QSqlQuery tenant(db.database());
        ASSERT_TRUE(tenant.exec(QStringLiteral("INSERT OR IGNORE INTO tenant_corp (corp_id, name, status, created_at, "
                                               "updated_at) VALUES ('corp-test', 'Test', 0, 1, 1)")));
    }
    VyrnDb::setSchemaFileOverride(QString());
    route(kAuditedPath, VyrnDrogonBodyRule::Optional);
    ASSERT_TRUE(server.start());

    // The requestId in the body is not the request's identity: the record must carry the identity
    // the gate saw, not "R1".
    const auto r = post(kAuditedPath, R"({"mode":"error200","requestId":"R1"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // 36 characters is the length of a UUID with hyphens and without braces.
    EXPECT_EQ(g_gate.seenIdentity.size(), 36) << "no identity sent: a fresh UUID";

    // A separate connection sees only committed data, so the record must have been committed by
    // the time the client has its reply.
    VyrnDb check(config);
    ASSERT_TRUE(check.open());
    QSqlQuery q(check.database());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT action_key, status, error_code, request_identity, details_json "
                                      "FROM audit_event WHERE event_type = 'user.operation'")));
    ASSERT_TRUE(q.next()) << "one user-operation record";
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("approval.decide"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("denied"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("tenant_not_found"));
    EXPECT_EQ(q.value(3).toString(), g_gate.seenIdentity);
    const QJsonObject details = QJsonDocument::fromJson(q.value(4).toByteArray()).object();
    // The client was sent 200, but the record holds 400, so an error answered with 200 does not
    // look like a success in the audit.
    EXPECT_EQ(details.value(QStringLiteral("httpStatus")).toInt(), 400);
    // One request must leave exactly one record of this type.
    EXPECT_FALSE(q.next());
}

}  // namespace
