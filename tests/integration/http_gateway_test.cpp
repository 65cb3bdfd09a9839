// The real zulvas-drogon serving HTTP: liveness and root answers byte for byte, the router's refusals,
// the front proxy's error bridge, the 16 MiB body limit, the node mutual-TLS listener, and start and
// stop of the process (address in use, storage probe failure, orderly SIGTERM).
#include "core/vyrn_storage_error.h"
#include "gateway/vyrn_download_denied_page.h"
#include "support/server_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>

#include <memory>
#include <string>

namespace http_gateway_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

// The product is 16777216 and fits in int, so nothing overflows before it widens to qint64. The
// body tests announce this value and 16777217, the first length that is refused.
constexpr qint64 kBodyLimit = 16 * 1024 * 1024;

// Turns a finished or failed run into assertion text. The stderr goes in because the exit code
// alone does not tell why the process ended.
std::string describe(const ProcessResult& r)
{
    return "rc=" + std::to_string(r.exitCode) + "\nstderr:\n" + r.err.toStdString();
}

// Writes the configuration and initialises the database with the binary itself. An empty answer means
// the server can run; otherwise what went wrong.
QString prepare(ServerProcess& proc, const QJsonObject& config, QString* configPath)
{
    *configPath = zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), config);
    // An empty path is how a failed write is reported. The caller's configPath has been
    // overwritten by then, on failure too.
    if (configPath->isEmpty())
        return QStringLiteral("cannot write the configuration");
    // The database must be initialised by a separate run before the server starts; later serve
    // runs pass the same configuration file and so find that database.
    const ProcessResult init = proc.run({QStringLiteral("-c"), *configPath, QStringLiteral("--init-db")});
    // The exit code counts only for a process that really finished, so both conditions are needed.
    if (init.finished && init.exitCode == 0)
        return QString();
    return QStringLiteral("--init-db failed: ") + QString::fromStdString(describe(init));
}

// Builds the command line for serving. Host and port go here and not into the configuration file,
// so a test can bind elsewhere without rewriting the file that prepare() produced.
QStringList serveArgs(const QString& configPath, const QString& host, quint16 port)
{
    return {QStringLiteral("-c"), configPath, QStringLiteral("--host"), host, QStringLiteral("--port"),
            QString::number(port)};
}

// One server for the request-level tests of this file; started once.
class Gateway : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. A failure is not asserted here but kept in
    // startFailure_, which SetUp() then turns into a fatal failure of each test, with the reason
    // attached.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        QString configPath;
        const QString failure = prepare(*proc_, zulvas_test::minimalValidConfig(proc_->dataRoot()), &configPath);
        if (!failure.isEmpty()) {
            startFailure_ = new std::string(failure.toStdString());
            // Leaves proc_ allocated although nothing was started; TearDownTestSuite() frees it on
            // this path too.
            return;
        }
        // The short circuit matters: waiting for the listener makes sense only after a successful
        // start. Either failure ends in stop(), whose result supplies the stderr text to keep.
        if (!proc_->start(serveArgs(configPath, QStringLiteral("127.0.0.1"), proc_->port())) ||
            !proc_->waitForListening())
            startFailure_ = new std::string(describe(proc_->stop()));
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, so this works whether or not the start failed.
        // Resetting both pointers lets a repeated run of the suite in one process begin from a
        // clean state; a stale startFailure_ would fail SetUp().
        delete proc_;
        proc_ = nullptr;
        delete startFailure_;
        startFailure_ = nullptr;
    }
    // The dereference is part of the failure message, which gtest evaluates only when the
    // assertion fails. With a null startFailure_ it is therefore never reached.
    void SetUp() override { ASSERT_EQ(startFailure_, nullptr) << *startFailure_; }

    // Opens a new connection for one request and reads one answer, so tests do not disturb each
    // other's streams. A failed connect or send gives nullopt, hence the ASSERT_TRUE before
    // callers dereference the result. The head flag tells the reader that no body follows,
    // whatever Content-Length says.
    static std::optional<httptest::Response> exchange(const std::string& request, bool head = false)
    {
        httptest::Client client;
        if (!client.connect("127.0.0.1", proc_->port()) || !client.send(request))
            return std::nullopt;
        return client.read(head);
    }
    // Extra headers must be complete lines, each ending in CRLF, because they are pasted between
    // Host and Content-Length. With none, call("GET", "/health") sends the request line, Host: t,
    // Content-Length: 0 and the blank line.
    static std::optional<httptest::Response> call(const std::string& method, const std::string& target,
                                                  const std::string& headers = {})
    {
        return exchange(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "Content-Length: 0\r\n\r\n",
                        method == "HEAD");
    }

    // Shared by the whole suite and owned by it. A test that stopped this process would take the
    // server away from the tests after it.
    static ServerProcess* proc_;
    // Null means that the server came up; otherwise it owns the text that says why it did not.
    static std::string* startFailure_;
};

ServerProcess* Gateway::proc_ = nullptr;
std::string* Gateway::startFailure_ = nullptr;

// Declared as an array and not as a pointer so that sizeof yields its length, terminator included;
// the HEAD test depends on that.
constexpr char kLivenessBody[] = R"({"data":{"protocol":"vyr-liveness-v2","status":"ok"}})";

TEST_F(Gateway, LivenessAnswersWithItsExactBodyAndHeaders)
{
    // Both paths must give the same answer, so one set of expectations runs over the two, and the
    // path in the message tells which one failed.
    for (const char* path : {"/health", "/api/health"}) {
        const auto r = call("GET", path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->body, kLivenessBody) << path;
        EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r->header("Cache-Control"), "no-store");
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r->header("X-Vyr-Liveness-Protocol"), "vyr-liveness-v2");
        EXPECT_FALSE(r->has("Server")) << "no product banner";
    }
}

TEST_F(Gateway, HeadKeepsStatusHeadersAndLengthButSendsNoBody)
{
    httptest::Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", proc_->port()));
    // HEAD then GET on one connection: any body bytes after the HEAD answer would corrupt the second answer.
    ASSERT_TRUE(client.send("HEAD /api/health HTTP/1.1\r\nHost: t\r\n\r\nGET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The reader must stop at the blank line even though Content-Length is not zero. If it waited
    // for a body, it would swallow the start of the GET answer already on its way.
    const auto head = client.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // HEAD must announce the length GET would send. The array has 54 bytes with its terminator, so
    // the expected value is 53.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(sizeof kLivenessBody - 1));
    EXPECT_EQ(head->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(head->header("Cache-Control"), "no-store");
    EXPECT_EQ(head->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(head->header("X-Vyr-Liveness-Protocol"), "vyr-liveness-v2");
    const auto get = client.read();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, kLivenessBody);
}

TEST_F(Gateway, LivenessMethodsOtherThanGetAndHead)
{
    // The Origin header makes this look like a cross-origin request, so that an automatic CORS
    // answer would give itself away by the Access-Control-Allow-Origin header excluded below.
    const auto options = call("OPTIONS", "/health", "Origin: https://example.test\r\n");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 204) << "the route's own answer, not the built-in preflight";
    EXPECT_EQ(options->header("Allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(options->header("Cache-Control"), "no-store");
    EXPECT_FALSE(options->has("Access-Control-Allow-Origin"));

    const auto post = call("POST", "/health");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->body, R"({"err":"method_not_allowed"})");
    // POST does reach the route's handler, which refuses it and names the methods it really
    // serves.
    EXPECT_EQ(post->header("Allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(post->header("Cache-Control"), "no-store");

    // Not a method of the route at all: refused by the router before any handler.
    const auto put = call("PUT", "/health");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    EXPECT_EQ(put->body, R"({"err":"method_not_allowed"})");
    // Status and body equal those of the POST refusal, so Allow is what tells the two apart: the
    // router's list contains POST, the handler's does not.
    EXPECT_EQ(put->header("Allow"), "GET, HEAD, POST, OPTIONS");
}

TEST_F(Gateway, RootAnswersAnEmptyZeroSizeBodyForEveryAcceptedMethod)
{
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
        const auto r = call(method, "/");
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(r->status, 200) << method;
        EXPECT_EQ(r->header("Content-Type"), "application/x-zerosize") << method;
        // An explicit zero length lets a client on a persistent connection know that the answer is
        // complete.
        EXPECT_EQ(r->header("Content-Length"), "0") << method;
        EXPECT_TRUE(r->body.empty()) << method;
    }
}

TEST_F(Gateway, RouterMatchesExactlyAndCaseSensitively)
{
    // The status is not a column because each of these paths must give 404; what differs is the
    // error code in the body.
    struct Case {
        const char* path;
        const char* body;
    };
    // Unknown paths below the lower-case /api/ prefix get api_not_declared, the rest not_found.
    // /API/health shows that the prefix is compared with case as well, and /health/ that a
    // trailing slash is not dropped.
    for (const Case& c : {Case{"/api/v2/unknown/thing", R"({"err":"api_not_declared"})"},
                          Case{"/api/public/v2/unknown", R"({"err":"api_not_declared"})"},
                          Case{"/API/health", R"({"err":"not_found"})"},
                          Case{"/health/", R"({"err":"not_found"})"},
                          Case{"/Health", R"({"err":"not_found"})"}}) {
        const auto r = call("GET", c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 404) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
    }
    // Percent-decoding happens before the match.
    const auto encoded = call("GET", "/heal%74h");
    ASSERT_TRUE(encoded);
    // %74 is the ASCII code of the letter t, so the target becomes /health and finds the liveness
    // route.
    EXPECT_EQ(encoded->status, 200);
}

// The front proxy's error bridge: HTML by default, the JSON envelope on request.
TEST_F(Gateway, ErrorBridgeRendersTheRefusalAsHtmlOrJson)
{
    const std::string bridge = "/internal/nginx/v1/errors/file-channel";
    // A row gives what the proxy sends, by query or by header, and what must come out. The
    // upper-case JSON row still expects HTML, since the format value is matched with its case.
    struct HtmlCase {
        const char* query;
        const char* headers;
        int status;
        // The reason as the page must receive it: forbidden when no error was sent, otherwise the
        // error with outer spaces trimmed. The part after the colon stays, as in file_not_ready:x.
        const char* reason;
    };
    // The bridge must never turn a refusal into a success or a redirect: 200 and 302 become 403,
    // as does 99999999999, which does not fit in a 32-bit integer. 599 is still accepted as sent,
    // and 429 and 404 show that the status may come from the query.
    for (const HtmlCase& c : {
             HtmlCase{"", "X-Vyr-Status: 200\r\n", 403, "forbidden"},
             HtmlCase{"", "X-Vyr-Status: 302\r\n", 403, "forbidden"},
             HtmlCase{"", "X-Vyr-Status: 99999999999\r\n", 403, "forbidden"},
             HtmlCase{"", "X-Vyr-Status: 599\r\n", 599, "forbidden"},
             HtmlCase{"?status=429", "", 429, "forbidden"},
             HtmlCase{"?status=404&err=file_not_found", "", 404, "file_not_found"},
             HtmlCase{"", "X-Vyr-Error:  file_not_ready:x \r\n", 403, "file_not_ready:x"},
             HtmlCase{"", "X-Vyr-Response-Format: JSON\r\nX-Vyr-Status: 404\r\n", 404, "forbidden"},
         }) {
        const auto r = call("GET", bridge + c.query, c.headers);
        ASSERT_TRUE(r) << c.headers << c.query;
        EXPECT_EQ(r->status, c.status) << c.headers << c.query;
        EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8") << c.headers << c.query;
        EXPECT_EQ(r->header("Cache-Control"), "no-store");
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        // The expected page comes from calling the page function directly, so this comparison pins
        // which reason reaches the page but would follow a change of its wording. The two text
        // searches after the loop pin the wording itself.
        EXPECT_EQ(QByteArray::fromStdString(r->body), downloadDeniedPage(QString::fromLatin1(c.reason)))
            << c.headers << c.query;
    }
    const auto notReady = call("GET", bridge, "X-Vyr-Error: file_not_ready:x\r\n");
    ASSERT_TRUE(notReady);
    // The text asks the user to retry later because the file is not ready. It must be chosen
    // although the error carries the suffix :x.
    EXPECT_NE(notReady->body.find("文件尚未准备完成，请稍后重试"), std::string::npos);
    const auto denied = call("GET", bridge, "X-Vyr-Status: 200\r\n");
    ASSERT_TRUE(denied);
    // With no error given the reason is forbidden, and the page must say that the user has no
    // permission to download the file.
    EXPECT_NE(denied->body.find("没有权限下载该文件"), std::string::npos);

    // The OPTIONS request reaches the bridge itself, which renders it like any other method.
    const auto options = call("OPTIONS", bridge + "?status=410");
    ASSERT_TRUE(options);
    // A status taken from the query proves that the bridge produced this answer; an automatic
    // preflight answer would know nothing of 410.
    EXPECT_EQ(options->status, 410);
    EXPECT_EQ(options->header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(Gateway, ErrorBridgePassesRateLimitHeadersOnlyOn429)
{
    const std::string bridge = "/internal/nginx/v1/errors/file-channel";
    // Sent unchanged in each row below, so that status and reason are the only things that vary.
    const std::string limits =
        "X-Vyr-Rate-Limit-Retry-After: 3\r\nX-Vyr-Rate-Limit-Retry-After-Ms: 2500\r\n";
    // Two flags are needed because the waiting times and the reason are passed on by separate
    // conditions.
    struct Case {
        const char* status;
        const char* reason;
        bool passed;
        bool reasonPassed;
    };
    // With 429 the waiting times go through for any of these reasons, but quota itself is withheld
    // while the other two are passed on. The 403 row uses a reason that passes with 429, so its
    // absence there is due to the status alone.
    for (const Case& c : {Case{"429", "active_lease", true, true}, Case{"429", "administrator_schedule", true, true},
                          Case{"429", "quota", true, false}, Case{"403", "active_lease", false, false}}) {
        const auto r = call("GET", bridge,
                            std::string("X-Vyr-Status: ") + c.status + "\r\nX-Vyr-Rate-Limit-Reason: " + c.reason +
                                "\r\n" + limits);
        ASSERT_TRUE(r);
        const std::string label = std::string(c.status) + " " + c.reason;
        EXPECT_EQ(r->has("Retry-After"), c.passed) << label;
        EXPECT_EQ(r->has("X-Vyr-Rate-Limit-Retry-After-Ms"), c.passed) << label;
        EXPECT_EQ(r->has("X-Vyr-Rate-Limit-Reason"), c.reasonPassed) << label;
        if (c.passed) {
            // The bridge renames the proxy's header to the standard Retry-After and leaves the
            // value as it was; the millisecond header keeps both name and value.
            EXPECT_EQ(r->header("Retry-After"), "3") << label;
            EXPECT_EQ(r->header("X-Vyr-Rate-Limit-Retry-After-Ms"), "2500") << label;
        }
        if (c.reasonPassed) {
            EXPECT_EQ(r->header("X-Vyr-Rate-Limit-Reason"), c.reason) << label;
        }
    }
}

TEST_F(Gateway, ErrorBridgeJsonFormCarriesTheStorageRefusal)
{
    const std::string bridge = "/internal/nginx/v1/errors/file-channel";
    // Prefixed to the headers of each request in this test; the lower-case spelling is the one
    // that selects the JSON form.
    const std::string json = "X-Vyr-Response-Format: json\r\n";
    // The storage details accompany each storage case, while the plain cases further down go
    // without them.
    const std::string storage = "X-Vyr-Storage-Volume-Role: data\r\nX-Vyr-Storage-Required-Bytes: 10\r\n"
                                "X-Vyr-Storage-Available-Bytes: 5\r\nX-Vyr-Storage-Retry-After: 30\r\n";
    struct Case {
        const char* headers;
        int status;
        // The code expected in the answer, without any suffix: tenant_quota_exceeded:t1 must come
        // out as tenant_quota_exceeded.
        const char* code;
        bool retryable;
    };
    // A storage refusal counts as retryable unless told otherwise. A missing header gives true,
    // false and 0 give false, and the upper-case FALSE gives true because the comparison heeds
    // case.
    for (const Case& c : {
             Case{"X-Vyr-Status: 507\r\nX-Vyr-Error: tenant_quota_exceeded:t1\r\nX-Vyr-Storage-Retryable: false\r\n",
                  507, "tenant_quota_exceeded", false},
             Case{"X-Vyr-Status: 507\r\nX-Vyr-Error: tenant_quota_exceeded\r\n", 507, "tenant_quota_exceeded", true},
             Case{"X-Vyr-Status: 507\r\nX-Vyr-Error: download_failed\r\nX-Vyr-Storage-Retryable: 0\r\n", 507,
                  "download_failed", false},
             Case{"X-Vyr-Status: 507\r\nX-Vyr-Error: tenant_quota_exceeded\r\nX-Vyr-Storage-Retryable: FALSE\r\n",
                  507, "tenant_quota_exceeded", true},
             // The code decides, not the status.
             Case{"X-Vyr-Status: 409\r\nX-Vyr-Error: storage_volume_unavailable:x\r\n", 409,
                  "storage_volume_unavailable", true},
         }) {
        const auto r = call("GET", bridge, json + storage + c.headers);
        ASSERT_TRUE(r) << c.headers;
        EXPECT_EQ(r->status, c.status) << c.headers;
        EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
        // Invalid JSON parses to a null document, whose object is empty, so a broken answer shows
        // up as a failed comparison below and not as a crash.
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        // The sizes and the delay arrive as header text but must leave as JSON numbers; the string
        // "10" would not equal the number 10 here.
        const QJsonObject expected{
            {QStringLiteral("err"), QString::fromLatin1(c.code)},
            {QStringLiteral("code"), QString::fromLatin1(c.code)},
            {QStringLiteral("message"), storageErrorUserMessage(QString::fromLatin1(c.code))},
            {QStringLiteral("volumeRole"), QStringLiteral("data")},
            {QStringLiteral("requiredBytes"), 10},
            {QStringLiteral("availableBytes"), 5},
            {QStringLiteral("retryable"), c.retryable},
            {QStringLiteral("retryAfterSeconds"), 30},
        };
        // Comparing whole objects ignores the order of the keys, yet a missing or an additional
        // field fails.
        EXPECT_EQ(body, expected) << c.headers << "\n" << r->body;
    }

    // Errors that are not storage codes get the short envelope with err alone, and there the
    // suffix is kept: file_not_found:x stays whole, unlike the storage codes above.
    struct Plain {
        const char* headers;
        int status;
        const char* body;
    };
    for (const Plain& c : {Plain{"X-Vyr-Status: 404\r\nX-Vyr-Error: file_not_found:x\r\n", 404,
                                 R"({"err":"file_not_found:x"})"},
                           Plain{"", 403, R"({"err":"forbidden"})"}}) {
        const auto r = call("GET", bridge, json + c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.headers;
        EXPECT_EQ(r->body, c.body) << c.headers;
    }
}

// 16 MiB is the limit: one byte more is refused before routing, announced or not; exactly the limit is
// routed (POST on a liveness route then answers its own 405).
TEST_F(Gateway, BodyLimitIsSixteenMebibytes)
{
    // Deliberately left open, without a blank line, so that each block can append its own
    // Content-Length and, where wanted, Expect before ending the headers.
    const std::string head = "POST /health HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n";
    {
        httptest::Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", proc_->port()));
        // Announces 16777217 bytes but sends 65536, so the refusal has to come from the announced
        // length; a server that waited for the whole body would never answer.
        ASSERT_TRUE(client.send(head + "Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n" +
                                std::string(65536, 'x')));
        const auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, R"({"err":"request_body_too_large"})");
        // The rest of the announced body was not sent, so the server could not tell where a next
        // request begins; the connection therefore cannot be reused.
        EXPECT_EQ(r->header("Connection"), "close");
    }
    {
        httptest::Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", proc_->port()));
        ASSERT_TRUE(client.send(head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
                                "\r\n\r\n"));
        // An interim answer would be returned by this first read as status 100, which is how the
        // test would notice it.
        const auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413) << "refused at once, without 100 Continue";
    }
    const std::string body(size_t(kBodyLimit), 'y');
    {
        httptest::Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", proc_->port()));
        ASSERT_TRUE(client.send(head + "Content-Length: " + std::to_string(kBodyLimit) + "\r\n\r\n" + body));
        const auto r = client.read();
        ASSERT_TRUE(r);
        // A 405 is the proof that the request was routed, because the limit would have answered
        // 413 before any route was looked up.
        EXPECT_EQ(r->status, 405);
        EXPECT_EQ(r->body, R"({"err":"method_not_allowed"})");
    }
    {
        httptest::Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", proc_->port()));
        ASSERT_TRUE(client.send(head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(kBodyLimit) +
                                "\r\n\r\n"));
        // The reader returns the interim 100 as an answer of its own. The body may be sent only
        // after it, and a second read then fetches the final status.
        const auto cont = client.read();
        ASSERT_TRUE(cont);
        EXPECT_EQ(cont->status, 100);
        ASSERT_TRUE(client.send(body));
        const auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405);
    }
    // Goes over a new connection, after two refused and two full-size requests.
    const auto after = call("GET", "/health");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << "the server keeps serving";
}

// ---------------------------------------------------------------------------------------------------------------
// Start and stop of the process, each with a server of its own.

class GatewayProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        // Checked before a test uses the working directory or the port. NodeTls inherits this
        // step.
        ASSERT_TRUE(proc.isValid());
    }
    // Writes the configuration and initialises its database.
    void prepareServer(const QJsonObject& config)
    {
        const QString failure = prepare(proc, config, &configPath);
        // A fatal assertion leaves only the function it stands in, here the helper, and the test
        // body would carry on. Tests therefore go through PREPARE_SERVER.
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    }

    // gtest builds a new fixture object for each test, so every test here gets its own process and
    // directories.
    ServerProcess proc;
    QString configPath;
};

// Has to be a macro, because its return must leave the test body itself. The do-while wrapper
// makes it one statement, so it can be followed by a semicolon like a call.
#define PREPARE_SERVER(config)                   \
    do {                                         \
        prepareServer(config);                   \
        if (::testing::Test::HasFatalFailure())  \
            return;                              \
    } while (0)

TEST_F(GatewayProcess, SigtermStopsEveryThreadAndExitsZero)
{
    PREPARE_SERVER(zulvas_test::minimalValidConfig(proc.dataRoot()));
    ASSERT_TRUE(proc.start(serveArgs(configPath, QStringLiteral("127.0.0.1"), proc.port())));
    ASSERT_TRUE(proc.waitForListening());
    const ProcessResult r = proc.stop();
    // Comes first because exit code and crash flag mean something only once the process has ended.
    ASSERT_TRUE(r.finished) << describe(r);
    EXPECT_FALSE(r.crashed) << describe(r);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    // An exit code of 0 would not reveal a thread that was slow or had to be abandoned, so the two
    // shutdown messages must be absent as well.
    EXPECT_EQ(r.stderrCount("did not stop"), 0) << describe(r);
    EXPECT_EQ(r.stderrCount("still stopping"), 0) << describe(r);
    // Looked at after the process has ended: shutdown must leave the upload directory below the
    // data root in place.
    EXPECT_TRUE(QDir(QDir(proc.dataRoot()).filePath(QStringLiteral("drogon-upload-tmp"))).exists());
}

TEST_F(GatewayProcess, AddressInUseEndsWithExitOne)
{
    PREPARE_SERVER(zulvas_test::minimalValidConfig(proc.dataRoot()));
    QTcpServer occupant;
    // Port 0 lets the system choose a free port, so serverPort() is known only after listen(). The
    // socket stays open until the test ends and so holds the port while the server tries to bind
    // it.
    ASSERT_TRUE(occupant.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    // run() and not start(), since this process is expected to end by itself.
    const ProcessResult r = proc.run(serveArgs(configPath, QStringLiteral("127.0.0.1"), occupant.serverPort()));
    ASSERT_TRUE(r.finished) << describe(r);
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount(", Bind address failed at "), 1) << describe(r);
}

TEST_F(GatewayProcess, StorageProbeFailureEndsWithExitOne)
{
    // Kept in a variable because the database is initialised with this valid version first and the
    // data root is changed afterwards. The other order would already fail in --init-db.
    QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
    PREPARE_SERVER(config);
    // The database stays where it is; the data root moves below a regular file, where it cannot be made.
    const QString blocker = QDir(proc.workDir()).filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    // Opening for writing creates the empty file. A path below a regular file cannot be created
    // even with root rights, which makes the failure dependable where missing permissions would
    // not be.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    config.insert(QStringLiteral("dataRoot"), blocker + QStringLiteral("/data"));
    // Overwrites the same file, so the serve run reads the changed data root.
    configPath = zulvas_test::writeConfigJson(configPath, config);
    const ProcessResult r = proc.run(serveArgs(configPath, QStringLiteral("127.0.0.1"), proc.port()));
    ASSERT_TRUE(r.finished) << describe(r);
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount("storage err data_root_create_failed"), 1) << describe(r);
}

// Certificates made here: a CA, the node's own certificate (CN = node id, no extended key usage), a peer
// certificate of the same CA, and a foreign CA with a certificate of its own.
class NodeTls : public GatewayProcess {
protected:
    // Runs one command inside the pki directory, so arguments can be bare file names. ADD_FAILURE
    // records the error without returning, which a fatal assertion could not do in a function that
    // returns bool; the false result then stops the callers' && chains.
    bool openssl(const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(pki());
        p.start(QStringLiteral("openssl"), args);
        // waitForFinished() is also false when the program could not be started, so the exit code
        // is read only for a process that ended within 60 seconds.
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            ADD_FAILURE() << "openssl " << args.join(QLatin1Char(' ')).toStdString() << "\n"
                          << p.readAllStandardError().toStdString();
            return false;
        }
        return true;
    }
    QString pki() const { return QDir(proc.workDir()).filePath(QStringLiteral("pki")); }
    // Gives a full path, because the server and curl do not run in the pki directory.
    QString at(const char* name) const { return QDir(pki()).filePath(QString::fromLatin1(name)); }

    // Creates a self-signed certificate: makeCa("ca") writes ca.key and ca.pem with CN=ca. With
    // -nodes the key is not encrypted, so nothing asks for a passphrase.
    bool makeCa(const char* name)
    {
        const QString n = QString::fromLatin1(name);
        return openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                        QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                        QStringLiteral("-keyout"), n + QStringLiteral(".key"), QStringLiteral("-out"),
                        n + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=") + n});
    }
    // First makes a key and a signing request, then has the CA sign it. It needs leaf.ext and the
    // CA's two files to be there already. The file name and the CN are separate, so two
    // certificates can claim the same identity.
    bool makeLeaf(const char* name, const char* cn, const char* ca)
    {
        const QString n = QString::fromLatin1(name);
        const QString c = QString::fromLatin1(ca);
        return openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                        QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                        QStringLiteral("-keyout"), n + QStringLiteral(".key"), QStringLiteral("-out"),
                        n + QStringLiteral(".csr"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=") + QString::fromLatin1(cn)}) &&
               openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), n + QStringLiteral(".csr"),
                        QStringLiteral("-CA"), c + QStringLiteral(".pem"), QStringLiteral("-CAkey"),
                        c + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                        n + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2"),
                        QStringLiteral("-extfile"), QStringLiteral("leaf.ext")});
    }
    bool makePki()
    {
        QDir().mkpath(pki());
        QFile ext(at("leaf.ext"));
        // write() returns -1 on error. The line marks the leaves as certificates that cannot issue
        // others.
        if (!ext.open(QIODevice::WriteOnly) || ext.write("basicConstraints=CA:FALSE\n") < 0)
            return false;
        ext.close();
        QFile crl(at("crl.pem"));  // must exist; nothing is revoked
        if (!crl.open(QIODevice::WriteOnly))
            return false;
        crl.close();
        // The order matters, since each CA must exist before its leaves. The rogue leaf carries
        // the same CN as the peer, so the issuer is what sets them apart.
        return makeCa("ca") && makeLeaf("node", "node-test", "ca") && makeLeaf("peer", "peer-node", "ca") &&
               makeCa("rogue-ca") && makeLeaf("rogue", "peer-node", "rogue-ca");
    }
    // The valid configuration switched to mutual TLS. It only names the certificate files, so
    // makePki() has to run before the binary is given this configuration.
    QJsonObject mtlsConfig()
    {
        QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
        zulvas_test::setConfigValue(config, QStringLiteral("nodeAuth.mode"), QStringLiteral("mtls"));
        zulvas_test::setConfigValue(config, QStringLiteral("nodeAuth.trustedCaPath"), at("ca.pem"));
        zulvas_test::setConfigValue(config, QStringLiteral("nodeAuth.clientCertificatePath"), at("node.pem"));
        zulvas_test::setConfigValue(config, QStringLiteral("nodeAuth.clientPrivateKeyPath"), at("node.key"));
        zulvas_test::setConfigValue(config, QStringLiteral("nodeAuth.clientCrlPath"), at("crl.pem"));
        zulvas_test::setConfigValue(config, QStringLiteral("nodeAuth.trustedProxyIps"),
                                    QJsonArray{QStringLiteral("127.0.0.1")});
        zulvas_test::setConfigValue(config, QStringLiteral("nodeAuth.allowedPeers"),
                                    QJsonArray{QStringLiteral("peer-node")});
        // Maps the peer's id to the subject of its certificate; the id must match the entry in
        // allowedPeers, and the subject the CN that makePki() gave the peer.
        zulvas_test::setConfigValue(config, QStringLiteral("nodeAuth.peerCertificateSubjects"),
                                    QJsonObject{{QStringLiteral("peer-node"), QStringLiteral("CN=peer-node")}});
        return config;
    }
    // curl's exit code and the HTTP status it printed ("000" when there was no answer).
    std::pair<int, QByteArray> curl(const QStringList& extra, const QString& url)
    {
        // With -k curl does not verify the server's certificate, so a failing exit code cannot
        // stem from that check. The body is discarded, which leaves the status from -w as the
        // whole of stdout.
        QProcess p;
        p.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("-k"), QStringLiteral("-o"),
                                                    QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                                    QStringLiteral("%{http_code}"), QStringLiteral("--max-time"),
                                                    QStringLiteral("20")} +
                                            extra + QStringList{url});
        // curl gives up by itself after 20 seconds, well before this wait ends, so -1 normally
        // means that it could not be started.
        if (!p.waitForFinished(60000))
            return {-1, QByteArray()};
        return {p.exitCode(), p.readAllStandardOutput().trimmed()};
    }
};

TEST_F(NodeTls, NodeListenerRequiresAClientCertificateOfTheTrustedCa)
{
    ASSERT_TRUE(makePki());
    PREPARE_SERVER(mtlsConfig());
    ASSERT_TRUE(proc.start(serveArgs(configPath, QStringLiteral("127.0.0.1"), proc.port())));
    ASSERT_TRUE(proc.waitForListening());
    const QString port = QString::number(proc.port());
    // The node listener uses the same port number on a second loopback address, although the
    // command line names just the first.
    const QString nodeUrl = QStringLiteral("https://127.0.0.2:") + port + QStringLiteral("/health");

    const auto plain = curl({}, QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/health"));
    EXPECT_EQ(plain.first, 0);
    EXPECT_EQ(plain.second, "200") << "the plain listener serves beside the node listener";

    // The node's own certificate is accepted here although its CN is not among allowedPeers: for
    // this route a certificate of the trusted CA is enough.
    for (const char* client : {"peer", "node"}) {
        const auto ok = curl({QStringLiteral("--cert"), at(client) + QStringLiteral(".pem"), QStringLiteral("--key"),
                              at(client) + QStringLiteral(".key")},
                             nodeUrl);
        EXPECT_EQ(ok.first, 0) << client;
        EXPECT_EQ(ok.second, "200") << client;
    }

    const auto noCert = curl({}, nodeUrl);
    // A failing exit code together with status 000 shows that the connection was refused at the
    // TLS level; a refusal by HTTP would have brought a status.
    EXPECT_NE(noCert.first, 0);
    EXPECT_EQ(noCert.second, "000");
    // This certificate has the CN of the permitted peer, so matching the name alone would let it
    // in; it must fail because another CA issued it.
    const auto rogue = curl({QStringLiteral("--cert"), at("rogue.pem"), QStringLiteral("--key"), at("rogue.key")},
                            nodeUrl);
    EXPECT_NE(rogue.first, 0);
    EXPECT_EQ(rogue.second, "000");
    // Uses the peer certificate that was accepted above, so the protocol version is the one thing
    // that differs from a successful call.
    const auto oldTls = curl({QStringLiteral("--cert"), at("peer.pem"), QStringLiteral("--key"), at("peer.key"),
                              QStringLiteral("--tlsv1.1"), QStringLiteral("--tls-max"), QStringLiteral("1.1")},
                             nodeUrl);
    EXPECT_NE(oldTls.first, 0) << "TLS 1.1 is refused";
    EXPECT_EQ(oldTls.second, "000");

    const ProcessResult r = proc.stop();
    // The server must still shut down in order after the refused connections.
    EXPECT_EQ(r.exitCode, 0) << describe(r);
}

TEST_F(NodeTls, MutualTlsModeRefusesAWildcardHost)
{
    ASSERT_TRUE(makePki());
    PREPARE_SERVER(mtlsConfig());
    // The configuration is the one that starts successfully in the test above, so the host is the
    // sole cause of the refusal.
    const ProcessResult r = proc.run(serveArgs(configPath, QStringLiteral("0.0.0.0"), proc.port()));
    ASSERT_TRUE(r.finished) << describe(r);
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount("node mTLS backend must listen on 127.0.0.1"), 1) << describe(r);
}

}  // namespace

}  // namespace http_gateway_test
