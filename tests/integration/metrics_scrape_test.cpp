// The metrics route of the real server: only a scraper with the configured token reads it, the front refuses it
// whoever asks, a server without a token does not serve it at all, and what it answers is an exposition that
// promtool's own parser accepts, holding the families an operator's alerts read.
#include "support/nginx_process.h"
#include "support/server_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <string>
#include <vector>

namespace {

using zulvas_test::NginxProcess;
using zulvas_test::ServerProcess;

const std::string kToken = "metrics-token-0123456789abcdef0123456789";

// Each entry in headers has to end with its own CRLF, because the text is placed directly before
// the empty line that closes the request. An empty result means that there was no usable answer,
// which callers check before they read the status.
std::optional<httptest::Response> ask(quint16 port, const std::string& path, const std::string& headers = {})
{
    httptest::Client client;
    if (!client.connect("127.0.0.1", port))
        return std::nullopt;
    if (!client.send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers + "\r\n"))
        return std::nullopt;
    return client.read();
}

// The two servers and the front are started once and shared by the tests of the suite, so request
// counters carry over from one test to the next. The exact counts asserted below hold because the
// other test requests neither /api/health nor an unknown path and does not sign in.
class MetricsScrape : public ::testing::Test {
protected:
    // Problems are written to failure_ instead of being asserted here, and SetUp then fails each
    // test with that text. The front comes last because its site needs the port and data root of
    // the server behind it.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        failure_ = new std::string;
        server_ = new ServerProcess;
        bare_ = new ServerProcess;
        front_ = new NginxProcess;
        // The callback puts the token into the first server's configuration. The second one is
        // initialised without a callback and so stands for a server where no token was set.
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(
            *server_, [](QJsonObject& c) {
                zulvas_test::setConfigValue(c, QStringLiteral("web.metricsToken"), QString::fromStdString(kToken));
            });
        const zulvas_test::InitializedConfig bare = zulvas_test::initializeMinimalConfig(*bare_);
        corpId_ = new std::string(init.corpId.toStdString());
        if (!init.failure.empty() || !bare.failure.empty()) {
            *failure_ = init.failure + bare.failure;
            return;
        }
        // The checks run from left to right and stop at the first failure, so the second server is
        // not started once the first has failed.
        if (!zulvas_test::startListening(*server_, init.configPath, failure_) ||
            !zulvas_test::startListening(*bare_, bare.configPath, failure_))
            return;
        // The front passes to the server that has a token and serves the route. A 404 through it
        // is therefore the front's own refusal.
        zulvas_test::FrontProxySite site;
        site.listenPort = front_->port();
        site.serverPort = server_->port();
        site.dataRoot = server_->dataRoot();
        QString err;
        if (!front_->start(zulvas_test::zulvasFrontProxySite(site), &err))
            *failure_ = "nginx did not start: " + err.toStdString();
    }
    // The front is stopped before the servers behind it. Deleting a null pointer does nothing, so
    // this also works after a setup that ended early.
    static void TearDownTestSuite()
    {
        delete front_;
        delete bare_;
        delete server_;
        delete failure_;
        delete corpId_;
    }
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    static inline ServerProcess* server_ = nullptr;
    static inline ServerProcess* bare_ = nullptr;
    static inline NginxProcess* front_ = nullptr;
    static inline std::string* failure_ = nullptr;
    static inline std::string* corpId_ = nullptr;
};

struct Access {
    const char* name;
    int target; // 0: the server, 1: the front, 2: a server without a token
    std::string headers;
    int status;
};

TEST_F(MetricsScrape, OnlyTheTokenOnTheServersOwnPortReadsIt)
{
    const std::string right = "Authorization: Bearer " + kToken + "\r\n";
    // One wrong token has the right length and differs in its last character, and the other is the
    // right token with one character added. Both must fail, so neither a matching beginning nor a
    // matching length is enough.
    const std::vector<Access> cases{
        {"no credentials", 0, "", 401},
        {"a wrong token", 0, "Authorization: Bearer " + kToken.substr(0, kToken.size() - 1) + "X\r\n", 401},
        {"the token with a character more", 0, "Authorization: Bearer " + kToken + "0\r\n", 401},
        {"the token as Basic credentials", 0, "Authorization: Basic " + kToken + "\r\n", 401},
        {"the token", 0, right, 200},
        {"the token, scheme in lower case", 0, "Authorization: bearer " + kToken + "\r\n", 200},
        {"the token through the front", 1, right, 404},
        {"a server with no token set", 2, right, 404},
        {"a server with no token set, no credentials", 2, "", 404},
    };
    for (const Access& c : cases) {
        SCOPED_TRACE(c.name);
        const quint16 port = c.target == 0 ? server_->port() : c.target == 1 ? front_->port() : bare_->port();
        const auto r = ask(port, "/metrics", c.headers);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
            EXPECT_NE(r->body.find("# TYPE zulvas_http_requests_total counter"), std::string::npos);
        } else {
            // A refusal must not carry metrics in its body, whatever its status.
            EXPECT_EQ(r->body.find("zulvas_http"), std::string::npos) << r->body;
        }
        if (c.status == 401) {
            EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer realm=\"metrics\"");
        }
    }
}

TEST_F(MetricsScrape, CountsRequestsByRouteGroupAndPromtoolReadsTheExposition)
{
    // Three requests give the 3 expected below, both in the request counter and in the count of
    // the duration histogram.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ask(server_->port(), "/api/health").has_value());
    ASSERT_TRUE(ask(server_->port(), "/nothing/here").has_value());
    {
        const std::string login =
            "{\"corpId\":\"" + *corpId_ + "\",\"username\":\"nobody\",\"passwd\":\"wrong\"}";
        httptest::Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", server_->port()));
        ASSERT_TRUE(client.send("POST /api/public/v2/identity-session/sessions/login HTTP/1.1\r\nHost: t\r\n"
                                "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(login.size()) + "\r\n\r\n" + login));
        const auto refused = client.read();
        ASSERT_TRUE(refused.has_value());
        // The node's own corp has no tenant row here: a refusal of the sign-in, not a server failure.
        EXPECT_EQ(refused->status, 404) << refused->body;
        EXPECT_NE(refused->body.find("corp_not_found"), std::string::npos) << refused->body;
    }
    const auto r = ask(server_->port(), "/metrics", "Authorization: Bearer " + kToken + "\r\n");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200);
    const std::string& body = r->body;
    // The lines are searched for as literal text, so the order of the labels is part of what is
    // checked.
    for (const char* line : {"zulvas_http_requests_total{group=\"health\",method=\"GET\",status_class=\"2xx\"} 3",
                             "zulvas_http_requests_total{group=\"unrouted\",method=\"GET\",status_class=\"4xx\"} 1",
                             "zulvas_http_request_duration_seconds_count{group=\"health\"} 3",
                             "zulvas_sign_ins_total{reason=\"corp_not_found\",result=\"failure\"} 1",
                             // the scrape itself is under way while its own answer is written
                             "zulvas_http_requests_in_flight 1"}) {
        EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
    }
    for (const char* family : {"process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds",
                               "zulvas_build_info", "zulvas_startup_claims_released{kind=\"finalize\"} 0"}) {
        // The newline in front ties the name to the start of a line, so a "# HELP" or "# TYPE"
        // line that mentions it is not enough.
        EXPECT_NE(body.find(std::string("\n") + family), std::string::npos) << family;
    }
    // The query gauges come from the sampler's rounds, which start with the server: wait for the first.
    std::string sampled = body;
    // Polls up to 300 times with 100 ms between, so about 30 seconds of waiting at most. The
    // answers go into sampled, and body keeps the first scrape for the checks further down.
    for (int i = 0; i < 300 && sampled.find("\nzulvas_metrics_sample_success 1") == std::string::npos; ++i) {
        QThread::msleep(100);
        const auto again = ask(server_->port(), "/metrics", "Authorization: Bearer " + kToken + "\r\n");
        ASSERT_TRUE(again.has_value());
        sampled = again->body;
    }
    // The only login sent to this server was refused, hence no live session. The last three
    // entries stop before the value, which depends on the machine and the moment, so just their
    // presence is checked.
    for (const char* line : {"\nzulvas_metrics_sample_success 1", "\nzulvas_sessions_live 0",
                             "\nzulvas_backend_job_leases_held ", "\nzulvas_storage_free_bytes{role=\"data\"} ",
                             "\nzulvas_storage_free_bytes{role=\"database\"} "}) {
        EXPECT_NE(sampled.find(line), std::string::npos) << line << "\n" << sampled;
    }
    // No label of a request names a user, a task or a path of its own.
    EXPECT_EQ(body.find("/nothing/here"), std::string::npos);

    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    // Comes after the checks that need no tool, so these have already run on a machine without
    // promtool.
    if (promtool.isEmpty())
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(check.waitForStarted());
    check.write(body.data(), qint64(body.size()));
    // The exposition is passed on standard input. Closing the channel marks its end; otherwise
    // promtool would go on waiting for more and the wait below would time out.
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished(60000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString()
                                   << check.readAllStandardError().toStdString();
}

}  // namespace
