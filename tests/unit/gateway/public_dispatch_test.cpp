// The anonymous service dispatch: no gate, an optional body with the query merged, the client address the server
// determined in "_publicClientIp" whatever the caller sent, the request's connection and one reply.
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTemporaryDir>

#include <atomic>

namespace
{

// Runs a real server with one public route bound to an echo service, posts raw HTTP to it and
// compares the replies as exact text. Since the service returns the body it was given, the reply
// shows what the dispatch merged in or overwrote before the call. A test first settles the
// configuration, then calls route(), then starts the server. This counter tells whether the
// operation ran at all, and it is atomic because a request may be handled on another thread than
// the test's.
std::atomic<int> g_calls{0};

class PublicEchoService
{
  public:
    PublicEchoService(const VyrnConfig&, QSqlDatabase db) : db_(std::move(db))
    {
    }
    QJsonObject run(const QJsonObject& body, QString* err, int* status)
    {
        // Counted before the refusal branch, so a count of 0 means that the dispatch stopped
        // before the operation and not that the operation refused.
        ++g_calls;
        if (body.value(QStringLiteral("mode")).toString() == QLatin1String("refuse")) {
            *err = QStringLiteral("extract_code_invalid");
            *status = 403;
            return {};
        }
        QJsonObject result = body;
        // Puts the state of the connection into the reply, so every successful case also shows
        // that the service was handed an open database.
        result.insert(QStringLiteral("dbOpen"), db_.isOpen());
        return result;
    }

  private:
    QSqlDatabase db_;
};

constexpr char kPublicPath[] = "/api/public/v2/extract-links/extract-access/public-extract-open";

class PublicDispatch : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(dir.isValid());
        config.nodeId = QStringLiteral("node-test");
        config.dataRoot = dir.path();
        config.dbPath = dir.filePath(QStringLiteral("zulvas.db"));
        g_calls = 0;
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
    }
    void TearDown() override
    {
        // The server stops first, so no request can still be running while the app pointer and the
        // routes are taken away.
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
    }

    void route()
    {
        // The handler keeps its own copy of the configuration, so a change to config after route()
        // has no effect on it.
        const VyrnConfig copy = config;
        vyrnDrogonRegisterDeclaredHandler(
            QString::fromLatin1(kPublicPath),
            [copy](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
                vyrnDrogonCallPublicBodyService<PublicEchoService>(
                    copy, request, std::move(reply),
                    [](PublicEchoService& service, const QJsonObject& body, QString* err, int* status) {
                        return service.run(body, err, status);
                    });
            },
            vyrnDrogonGetPostMethods());
    }

    std::optional<httptest::Response> post(const std::string& target, const std::string& body,
                                           const std::string& headers = {}, const char* from = nullptr)
    {
        httptest::Client client;
        if (!client.connect("127.0.0.1", server.port(), from))
            return std::nullopt;
        // The request is put together by hand so that odd spacing in a header reaches the server
        // untouched. Each extra header must bring its own line ending, and the length is taken
        // from the body.
        client.send("POST " + target + " HTTP/1.1\r\nHost: t\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.read();
    }

    QTemporaryDir dir;
    VyrnConfig config;
    zhttp::HttpApp app;
    // Declared after app because it refers to it: members are destroyed in reverse order, so the
    // server goes first.
    httptest::RunningServer server{app};
};

TEST_F(PublicDispatch, ClientAddressIsTheServersWhateverTheCallerSends)
{
    route();
    ASSERT_TRUE(server.start());
    const std::string path = kPublicPath;
    struct Case {
        std::string target;
        std::string body;
        std::string headers;
        const char* from;
        const char* reply;
    };
    for (const Case& c : {
             // No Authorization header needed; the body's own address is overwritten.
             Case{path, R"({"_publicClientIp":"6.6.6.6","a":1})", "", nullptr,
                  R"({"data":{"_publicClientIp":"127.0.0.1","a":1,"dbOpen":true}})"},
             // So is one sent in the query; other query items fill in.
             Case{path + "?_publicClientIp=6.6.6.6&code=x", "", "", nullptr,
                  R"({"data":{"_publicClientIp":"127.0.0.1","code":"x","dbOpen":true}})"},
             // A loopback peer (the front proxy) names the client in X-Real-IP, trimmed and parsed.
             Case{path, "{}", "X-Real-IP:  10.1.2.3 \r\n", nullptr,
                  R"({"data":{"_publicClientIp":"10.1.2.3","dbOpen":true}})"},
             Case{path, "{}", "X-Real-IP: not-an-address\r\n", nullptr,
                  R"({"data":{"_publicClientIp":"127.0.0.1","dbOpen":true}})"},
             // Any other peer is taken as it is, its header ignored.
             Case{path, "{}", "X-Real-IP: 10.1.2.3\r\n", "127.0.0.2",
                  R"({"data":{"_publicClientIp":"127.0.0.2","dbOpen":true}})"},
         }) {
        const auto r = post(c.target, c.body, c.headers, c.from);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, 200) << c.target << " " << c.body;
        // The exact text can be compared because QJsonObject keeps its keys sorted;
        // "_publicClientIp" comes first, as the underscore sorts before lower-case letters.
        EXPECT_EQ(r->body, c.reply) << c.target << " " << c.body << " " << c.headers;
    }
}

TEST_F(PublicDispatch, BadBodyAndOperationErrors)
{
    route();
    ASSERT_TRUE(server.start());
    // "[1]" is valid JSON but not an object, and it is refused before the service is called.
    auto r = post(kPublicPath, "[1]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"err":"bad_json"})");
    EXPECT_EQ(g_calls.load(), 0);

    r = post(kPublicPath, R"({"mode":"refuse"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, R"({"err":"extract_code_invalid"})");
}

TEST_F(PublicDispatch, ConnectionThatCannotOpenAnswers500WithoutTheOperation)
{
    // SQLite creates a missing file but not missing directories, so opening this path fails. It
    // has to be set before route() takes its copy.
    config.dbPath = dir.filePath(QStringLiteral("missing/dir/zulvas.db"));
    route();
    ASSERT_TRUE(server.start());
    const auto r = post(kPublicPath, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // Searching backwards from position 0 is a starts-with test, so the error may carry further
    // detail after its code.
    EXPECT_EQ(r->body.rfind(R"({"err":"db_open_failed)", 0), 0u) << r->body;
    EXPECT_EQ(g_calls.load(), 0);
}

}  // namespace
