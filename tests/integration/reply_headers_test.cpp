// One answer of every kind a client can meet, through the real front and from the server itself: the API's data
// and error envelopes, the liveness routes, the refusal and preview pages, the byte routes' refusals, and nginx's
// own refusals (a path that is not there, a body too large, a malformed or too long request, an HTTP version it
// does not speak, the server gone). Each must say nosniff; a JSON answer is not cached; an HTML answer carries a
// restrictive Content-Security-Policy and sends no referrer; nginx's own refusals are the JSON envelope.
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

namespace reply_headers_test {

namespace {

using zulvas_test::NginxProcess;
using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// What a row demands of the Content-Type. Any leaves the type open, yet the checks tied to a JSON
// or HTML answer still run on whatever type came back.
enum class Kind { Json, Html, Any };

// One row of the test's table: the exact bytes to send, which port gets them, and what must come
// back.
struct Answer {
    const char* name;
    bool viaFront;     // through nginx, or straight to the server
    // Read only when viaFront is true; a row sent straight to the server ignores it.
    bool deadServer;   // through the front whose server is gone
    std::string request;
    int status;        // expected; 0: any
    Kind kind;
    // Must not be null: the test dereferences it to see whether it is empty.
    const char* code;  // the envelope's err for nginx's own refusals; "" for none
};

// One server and two nginx processes serve the whole suite, so they live in static pointers that
// are built once before the first test and deleted after the last. A set-up step that fails leaves
// its reason in failure_ and the steps after it do not run.
class ReplyHeaders : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        // Allocated before anything can fail, because SetUp reads it after every outcome. corpId_
        // and token_ stay null when the config step fails; deleting a null pointer does nothing.
        failure_ = new std::string;
        server_ = new ServerProcess;
        front_ = new NginxProcess;
        deadFront_ = new NginxProcess;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*server_);
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        corpId_ = new QString(init.corpId);
        token_ = new QString;
        {
            // The inner block destroys the seeder and then its connection before the server starts
            // on the same database.
            TestSql conn(init.dbPath);
            OrgSeeder seed(conn.db(), init.sessionPepper);
            const qint64 tenant = seed.tenant(init.corpId);
            const qint64 alice = seed.user(tenant, init.corpId, QStringLiteral("alice"));
            *token_ = seed.tenantSession(alice, tenant, init.corpId);
            // One check covers the tenant, user and session calls above; a token stored by a
            // failed seeding is not used, since the tests stop in SetUp.
            if (!seed.error().isEmpty()) {
                *failure_ = "seeding failed: " + seed.error().toStdString();
                return;
            }
        }
        // waitForListening is called only if start succeeded. On either failure the server is
        // stopped to collect its stderr for the message.
        if (!server_->start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"),
                             QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(server_->port())}) ||
            !server_->waitForListening()) {
            *failure_ = "server did not start: " + server_->stop().err.toStdString();
            return;
        }
        zulvas_test::FrontProxySite site;
        site.listenPort = front_->port();
        site.serverPort = server_->port();
        site.dataRoot = server_->dataRoot();
        site.errorBridge = true;
        QString err;
        if (!front_->start(zulvas_test::zulvasFrontProxySite(site), &err)) {
            *failure_ = "nginx did not start: " + err.toStdString();
            return;
        }
        // The same site description is used again: dataRoot and errorBridge carry over from the
        // first front and only the ports change, so the two fronts differ in whether a server
        // answers behind them.
        site.listenPort = deadFront_->port();
        site.serverPort = zulvas_test::pickFreePort();  // nothing listens there
        site.eventPort = site.serverPort;
        if (!deadFront_->start(zulvas_test::zulvasFrontProxySite(site), &err))
            *failure_ = "the second nginx did not start: " + err.toStdString();
    }
    static void TearDownTestSuite()
    {
        // The fronts go before the server they pass requests to.
        delete deadFront_;
        delete front_;
        delete server_;
        delete failure_;
        delete corpId_;
        delete token_;
    }
    // A fatal failure here keeps the test body from running, so the body may dereference corpId_
    // and token_ without checking them.
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    // Content-Length is the byte count of the body: a json of "{}" gives 2. With bearer false the
    // Authorization line is left out altogether, which makes the request one without a session.
    static std::string post(const std::string& path, const std::string& json, bool bearer = true)
    {
        return "POST " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n" +
               (bearer ? "Authorization: Bearer " + token_->toStdString() + "\r\n" : std::string()) +
               "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
    }
    // Each line in headers must bring its own \r\n, because the last \r\n added here is the blank
    // line that ends the request. Without it, that \r\n would only end the header line and the
    // request would stay unfinished.
    static std::string get(const std::string& path, const std::string& headers = {})
    {
        return "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers + "\r\n";
    }

    static inline ServerProcess* server_ = nullptr;
    static inline NginxProcess* front_ = nullptr;
    static inline NginxProcess* deadFront_ = nullptr;
    static inline std::string* failure_ = nullptr;
    static inline QString* corpId_ = nullptr;
    static inline QString* token_ = nullptr;
};

TEST_F(ReplyHeaders, EveryKindOfAnswerIsTypedAndSniffProof)
{
    const std::string out = "/api/v2/transfers/outbound-transfers/";
    const std::string download = "/file-channel/v1/task-download/" + corpId_->toStdString() + "/T1/F000001";
    const std::string bearer = "Authorization: Bearer " + token_->toStdString() + "\r\n";
    // 17 MiB, 17,825,792 bytes, meant to exceed the body size the front accepts.
    const std::string big(17 * 1024 * 1024, 'x');
    // Rows with status 0 pin down the headers and type but not the code. Requests the helpers
    // cannot form, such as a broken request line or another HTTP version, are written out by hand.
    // The long path makes a request line of 9,014 bytes: "GET /", 9,000 letters and " HTTP/1.1".
    const std::vector<Answer> answers{
        {"API data", true, false, post(out + "search", "{}"), 200, Kind::Json, ""},
        {"API data, server itself", false, false, post(out + "search", "{}"), 200, Kind::Json, ""},
        {"API error", true, false, post(out + "create", "{\"fileList\":5}"), 400, Kind::Json, ""},
        {"API refusal without a session", true, false, post(out + "search", "{}", false), 401, Kind::Json, ""},
        {"undeclared API path", true, false, post("/api/v2/nothing/here", "{}"), 0, Kind::Json, ""},
        {"sign-in", true, false,
         post("/api/public/v2/identity-session/sessions/login",
              "{\"corpId\":\"" + corpId_->toStdString() + "\",\"username\":\"alice\",\"passwd\":\"wrong\"}", false),
         0, Kind::Json, ""},
        {"liveness /health", true, false, get("/health"), 200, Kind::Any, ""},
        {"liveness /api/health", true, false, get("/api/health"), 200, Kind::Any, ""},
        {"preview page of no preview", true, false, get("/api/public/v2/file-access/preview/resource/nothing"), 0,
         Kind::Any, ""},
        {"download refusal page", true, false, get(download, bearer + "Accept: text/html\r\n"), 0, Kind::Html, ""},
        {"download refusal for a program", true, false, get(download, bearer + "Accept: application/json\r\n"), 0,
         Kind::Any, ""},
        {"chunk refusal", true, false,
         "PUT /file-channel/v1/task-upload/" + corpId_->toStdString() +
             "/T1/F000001/chunk/000000 HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
         0, Kind::Json, ""},
        {"internal route from outside", true, false, get("/internal/nginx/v1/auth/file-channel"), 404, Kind::Json,
         "not_found"},
        {"API body too large", true, false,
         "POST " + out + "create HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         413, Kind::Json, "request_too_large"},
        {"malformed request line", true, false, "BAD\r\n\r\n", 400, Kind::Json, "bad_request"},
        {"HTTP version it does not speak", true, false, "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, Kind::Json,
         "http_version_not_supported"},
        {"request line too long", true, false, get("/" + std::string(9000, 'a')), 414, Kind::Json, "uri_too_long"},
        {"server gone", true, true, post(out + "search", "{}"), 502, Kind::Json, "server_unavailable"},
        {"server gone, download", true, true, get(download, bearer), 0, Kind::Any, ""},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.name);
        httptest::Client c;
        // viaFront is decided first, then deadServer picks between the two fronts.
        const quint16 port = !a.viaFront ? server_->port() : a.deadServer ? deadFront_->port() : front_->port();
        // A failed connection or a missing answer ends the whole test, so later rows are not
        // tried; the EXPECT checks below let the loop go on.
        ASSERT_TRUE(c.connect("127.0.0.1", port));
        c.send(a.request);  // a refusal may come before the whole body is sent
        const auto r = c.read(false);
        ASSERT_TRUE(r.has_value()) << "no answer";
        if (a.status) {
            EXPECT_EQ(r->status, a.status) << r->body.substr(0, 300);
        }
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << r->status;
        const std::string type = r->header("Content-Type");
        // rfind from position 0 is a prefix test, so "application/json; charset=utf-8" counts as
        // JSON too.
        const bool json = type.rfind("application/json", 0) == 0;
        const bool html = type.rfind("text/html", 0) == 0;
        if (a.kind == Kind::Json) {
            EXPECT_TRUE(json) << type << " " << r->status << " " << r->body.substr(0, 300);
        }
        if (a.kind == Kind::Html) {
            EXPECT_TRUE(html) << type << " " << r->status;
        }
        // Goes by the type received, not the one expected: a liveness answer of Kind::Any that
        // turns out to be JSON must carry no-store as well.
        if (json) {
            EXPECT_NE(r->header("Cache-Control").find("no-store"), std::string::npos) << r->status;
        }
        if (html) {
            const std::string csp = r->header("Content-Security-Policy");
            EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
            EXPECT_EQ(r->header("Referrer-Policy"), "no-referrer");
        }
        if (*a.code) {
            // A body that is not a JSON object gives an empty object here, so err reads as "" and
            // the comparison fails with the body printed.
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
            EXPECT_EQ(body.value("err").toString().toStdString(), a.code) << r->body;
            // The wording is left free; it just has to be there.
            EXPECT_FALSE(body.value("message").toString().isEmpty()) << r->body;
        }
        // nginx writes its version after a slash, as in "nginx/<version>", so a Server header
        // without a slash does not show it.
        EXPECT_EQ(r->header("Server").find('/'), std::string::npos) << "nginx names its version";
    }
}

}  // namespace

}  // namespace reply_headers_test
