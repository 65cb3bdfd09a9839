// System diagnostics and the module health check through real servers: node scope with the runner's readiness
// flags and the build id of the server's environment, tenant scope on a multi-tenant node, node scope for the
// tenant administrator of a single-tenant node, and a health check waiting on a scanner that never answers while
// other requests of the node go on.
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
#include <QTemporaryDir>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace system_diagnostics_test {

namespace
{

using zulvas_test::LoginServer;

using server_api::kLogin;
using server_api::kAdminLogin;
constexpr char kDiagnostics[] = "/api/v2/admin/system/diagnostics/read";
using server_api::kHealth;
constexpr char kAuditSearch[] = "/api/v2/audit-reporting/audit-logs/search";

// Accepts scanner connections and never answers them.
class SilentScanner
{
  public:
    // Once listen succeeds, a client can connect even before the thread accepts it. A failed step
    // leaves ok_ false and no thread started, which the fixture's SetUp reports.
    explicit SilentScanner(const QString& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        // The address was zeroed above and the copy stops one byte short of sun_path, so the path
        // stays null-terminated.
        addr.sun_family = AF_UNIX;
        ::strncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof(addr.sun_path) - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 8) == 0;
        if (ok_)
            thread_ = std::thread([this] {
                for (;;) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    // The way out of the loop: the destructor's shutdown makes the blocked accept
                    // fail.
                    if (c < 0)
                        return;
                    const std::lock_guard<std::mutex> lock(mutex_);
                    // The descriptor is kept open on purpose. Closing it would show the server an
                    // end of stream at once, and the health check would no longer have to wait for
                    // its timeout.
                    held_.push_back(c);
                    ++accepted_;
                }
            });
    }
    ~SilentScanner()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable())
            thread_.join();
        // Read without the mutex, since the accepting thread has been joined by now.
        for (int c : held_)
            ::close(c);
    }
    bool ok() const
    {
        return ok_;
    }
    int accepted() const
    {
        return accepted_;
    }

  private:
    QString path_;
    int fd_ = -1;
    bool ok_ = false;
    // Atomic so that the test can poll it while the thread accepts, without taking mutex_.
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> held_;
    std::thread thread_;
};

// The values are joined into the JSON text without escaping, so they must not contain quotes or
// backslashes.
std::string loginBody(const char* user, const char* password, const QString& corp)
{
    return std::string(R"({"username":")") + user + R"(","passwd":")" + password + R"(","corpId":")" +
           corp.toStdString() + "\"}";
}

// Missing members give an empty string, so a refused login shows up as an empty token.
QString token(const httptest::ApiReply& r)
{
    return r.body.value("data").toObject().value("token").toString();
}

// A server whose configuration is changed between initialisation and start.
bool startServer(LoginServer& server, const QString& mode, const std::function<void(QJsonObject&)>& edit,
                 std::string* failure)
{
    // The order is fixed: initialise provides the configuration file that is read below, and the
    // edit must be written back before start for the server process to see it.
    if (!server.initialise(mode, failure))
        return false;
    QFile file(server.configPath());
    if (!file.open(QIODevice::ReadOnly)) {
        *failure = "configuration unreadable";
        return false;
    }
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    // Closed before writeConfigJson replaces the content under the same path.
    file.close();
    edit(config);
    zulvas_test::writeConfigJson(server.configPath(), config);
    return server.start(failure);
}

// One multi-tenant server, wired to the silent scanner, serves the whole suite with two sessions:
// admin_ from the tenant login and platform_ from the administrator login, which sends no corpId.
// The diagnostics route answers them with different scopes. As set-up cannot stop the tests
// itself, it records failures and leaves the tokens null or empty, and SetUp checks each of these
// before a test runs.
class DiagnosticsServer : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        dir_ = new QTemporaryDir;
        failure_ = new std::string;
        scanner_ = new SilentScanner(dir_->path() + QStringLiteral("/silent.sock"));
        server_ = new LoginServer;
        // Set before the start because a process gets its environment when it is launched. The
        // blanks around the value are deliberate: the test expects "b-7", so the server has to
        // trim it.
        server_->process().environment().insert(QStringLiteral("ZULVA_BUILD_ID"), QStringLiteral("  b-7 "));
        const QString socket = dir_->path() + QStringLiteral("/silent.sock");
        if (!startServer(
                *server_, QStringLiteral("multi"),
                [&](QJsonObject& c) {
                    zulvas_test::setConfigValue(c, QStringLiteral("antivirus.socketPath"), socket);
                    // Bounds how long a health check hangs on the silent scanner. The ordering
                    // test below needs this to be well above its own 1500 ms pause.
                    zulvas_test::setConfigValue(c, QStringLiteral("antivirus.timeoutMs"), 3000);
                },
                failure_))
            return;
        admin_ = new QString(
            token(httptest::apiCall(server_->port(), "POST", kLogin,
                                    loginBody("boot-admin", LoginServer::kBootstrapPassword, server_->corpId()))));
        platform_ = new QString(token(httptest::apiCall(server_->port(), "POST", kAdminLogin,
                                                        R"({"username":"boot-admin","passwd":"Boot-pass1"})")));
    }
    static void TearDownTestSuite()
    {
        // The server goes before the scanner it may still be connected to, and the directory goes
        // after both because deleting it removes the folder that holds the socket.
        delete server_;
        delete scanner_;
        delete dir_;
        delete failure_;
        delete admin_;
        delete platform_;
        // SetUp tests these pointers for null, so they must not keep the addresses of deleted
        // strings.
        admin_ = platform_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
        ASSERT_TRUE(scanner_->ok());
        ASSERT_TRUE(admin_ && !admin_->isEmpty());
        ASSERT_TRUE(platform_ && !platform_->isEmpty());
    }
    static std::string dump(const httptest::ApiReply& r)
    {
        return std::to_string(r.status) + " " + r.raw;
    }

    static QTemporaryDir* dir_;
    static std::string* failure_;
    static SilentScanner* scanner_;
    static LoginServer* server_;
    static QString* admin_;
    static QString* platform_;
};

QTemporaryDir* DiagnosticsServer::dir_ = nullptr;
std::string* DiagnosticsServer::failure_ = nullptr;
SilentScanner* DiagnosticsServer::scanner_ = nullptr;
LoginServer* DiagnosticsServer::server_ = nullptr;
QString* DiagnosticsServer::admin_ = nullptr;
QString* DiagnosticsServer::platform_ = nullptr;

TEST_F(DiagnosticsServer, NodeScopeSeesTheRunnersFlagsAndTheBuildId)
{
    {
        zulvas_test::LoginTestDb db(server_->dbPath());
        QString err;
        // 9007199254740993 is 2^53 + 1, which a double cannot hold: it would round to
        // 9007199254740992. The exact digits come back only if the value travels as a string.
        db.exec(QStringLiteral("INSERT INTO storage_volume_state(volume_key, volume_role, state, bytes_total, "
                               "updated_at) VALUES('zz-seeded', 'zz-role', 'normal', 9007199254740993, 1)"),
                {}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }
    for (const char* method : {"GET", "POST"}) {
        const auto r = httptest::apiCall(server_->port(), method, kDiagnostics, "", *platform_);
        ASSERT_EQ(r.status, 200) << dump(r);
        const QJsonObject data = r.body.value("data").toObject();
        EXPECT_EQ(data.value("scope").toString(), QStringLiteral("node"));
        EXPECT_EQ(data.value("identity").toObject().value("buildId").toString(), QStringLiteral("b-7"));
        const QJsonObject workers = data.value("workers").toObject();
        EXPECT_TRUE(workers.value("databaseReady").toBool());
        EXPECT_TRUE(workers.value("workersReady").toBool());
        EXPECT_EQ(data.value("database").toObject().value("journalMode").toString(), QStringLiteral("wal"));
        const QJsonArray volumes = data.value("storageVolumes").toArray();
        ASSERT_FALSE(volumes.isEmpty());
        // Takes the last volume, so the seeded row has to be listed after the server's own. Its
        // "zz-" key and role sort behind ordinary lower-case names.
        EXPECT_EQ(volumes.last().toObject().value("bytesTotal").toString(), QStringLiteral("9007199254740993"));
        // A lower bound, because other tests of the suite may have logged in on the same server as
        // well.
        EXPECT_GE(data.value("authentication").toObject().value("activeSessions").toInt(), 1);
    }
}

TEST_F(DiagnosticsServer, TenantScopeForTheTenantAdministrator)
{
    const auto r = httptest::apiCall(server_->port(), "POST", kDiagnostics, "{}", *admin_);
    ASSERT_EQ(r.status, 200) << dump(r);
    const QJsonObject data = r.body.value("data").toObject();
    EXPECT_EQ(data.value("scope").toString(), QStringLiteral("tenant"));
    EXPECT_TRUE(data.contains("storage"));
    // The absences are the point here: a tenant administrator on a shared node must not receive
    // the node's identity or its volumes.
    EXPECT_FALSE(data.contains("identity"));
    EXPECT_FALSE(data.contains("storageVolumes"));
    EXPECT_TRUE(data.value("authentication").toObject().contains("policy"));
}

// While the check waits on the scanner, a login and an audit search still complete.
TEST_F(DiagnosticsServer, AHealthCheckWaitingOnTheScannerDoesNotHoldUpOtherRequests)
{
    // Guards finished, which the asynchronous check and the test thread both append to.
    std::mutex orderMutex;
    std::vector<std::string> finished;
    auto note = [&](const char* what) {
        const std::lock_guard<std::mutex> lock(orderMutex);
        finished.push_back(what);
    };
    // The scanner is shared by the suite and may already have been contacted, so the wait below
    // looks for an increase over this count, not for a first connection.
    const int acceptedBefore = scanner_->accepted();
    // launch::async forces a separate thread; a deferred call would not run until get(). If an
    // assertion below returns early, the future's destructor waits for the call, and it runs
    // before finished and orderMutex go away because they were declared earlier.
    auto check = std::async(std::launch::async, [&] {
        const auto r = httptest::apiCall(server_->port(), "POST", kHealth, R"({"moduleKey":"antivirus"})", *admin_);
        note("check");
        return r;
    });
    // Waits up to 400 x 10 ms, about 4 seconds, for the check to reach the scanner. Without this
    // the login could finish before the check had begun to wait, and the order would prove
    // nothing.
    for (int i = 0; i < 400 && scanner_->accepted() == acceptedBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(scanner_->accepted(), acceptedBefore) << "the check reached the scanner";
    // Let the alert pass come round at least once while the check waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Of the 3000 ms scanner timeout about 1500 ms are left here, and both the login and the
    // search must finish within them.
    const auto login = httptest::apiCall(server_->port(), "POST", kLogin,
                                         loginBody("boot-admin", LoginServer::kBootstrapPassword, server_->corpId()));
    note("login");
    // Uses the session just opened, so the search also shows that the login made during the wait
    // is usable.
    const auto search = httptest::apiCall(server_->port(), "POST", kAuditSearch, "{}", token(login));
    note("search");
    // Blocks until the check has its answer. Its note came before that, so finished can be read
    // below without the lock.
    const auto r = check.get();
    EXPECT_EQ(login.status, 200) << dump(login);
    EXPECT_EQ(search.status, 200) << dump(search);
    ASSERT_EQ(r.status, 200) << dump(r);
    const QJsonObject antivirus = r.body.value("data").toObject().value("modules").toArray().at(0).toObject();
    // The scanner's silence is reported as a failed self test inside a 200 answer, not as a failed
    // request.
    EXPECT_EQ(antivirus.value("healthReason").toString(), QStringLiteral("clamav_self_test_failed"));
    // The exact order is the proof: if the waiting check held up the node, "check" would come
    // before the other two.
    EXPECT_EQ(finished, (std::vector<std::string>{"login", "search", "check"}));
}

// Starts its own server, since the suite above runs in multi mode. The login is the same tenant
// login that gets tenant scope there, so the node scope expected here comes from the tenant mode.
TEST(DiagnosticsSingleTenant, TheTenantAdministratorGetsNodeScope)
{
    httptest::ensureQtApp();
    LoginServer server;
    std::string failure;
    ASSERT_TRUE(startServer(
        server, QStringLiteral("single"), [](QJsonObject&) {}, &failure))
        << failure;
    const QString admin = token(httptest::apiCall(
        server.port(), "POST", kLogin, loginBody("boot-admin", LoginServer::kBootstrapPassword, server.corpId())));
    ASSERT_FALSE(admin.isEmpty());
    const auto r = httptest::apiCall(server.port(), "GET", kDiagnostics, "", admin);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject data = r.body.value("data").toObject();
    EXPECT_EQ(data.value("scope").toString(), QStringLiteral("node"));
    EXPECT_EQ(data.value("identity").toObject().value("tenantMode").toString(), QStringLiteral("single"));
    // Nothing here sets ZULVA_BUILD_ID, and the member is then expected to be left out, not sent
    // as an empty string.
    EXPECT_FALSE(data.value("identity").toObject().contains("buildId"));
    // Matched exactly, so any change of the schema number the server reports has to be made here
    // too.
    EXPECT_EQ(data.value("database").toObject().value("schema").toInt(), 87);
}

}  // namespace

}  // namespace system_diagnostics_test
