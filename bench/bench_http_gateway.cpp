// Requests per second through the gateway's routes on one in-process server (4 I/O threads), each client
// thread on a keep-alive connection of its own. The reference is GET /health, the cheapest route there is
// (unguarded, built from constants); printed is time per request of a route / time per request of /health:
//   - the error bridge, a declared route behind the guard (shared request lock) that renders the refusal page;
//   - an undeclared API path, answered 404 "api_not_declared" by the router without authentication;
//   - an authenticated read (read-current-user): the guard, the gate's bearer-session lookup on its own SQLite
//     connection, then the operation, on a fresh database with one tenant, one user and one session.
// After those, 64 clients at once each send a run of authenticated reads; printed are the 50th and 99th
// percentile of their answer times and the statements prepared per request once every connection is warm
// (counted through SQLite's statement trace: a statement's first run is the run it was prepared for).
#include "bench_schema.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "routes/vyrn_identity_session_routes.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "routes/vyrn_drogon_health_routes.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "http/http_app.h"

#include "bench_http_client.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

quint16 g_port = 0;
std::string g_bearer;  // "Authorization: Bearer <token>\r\n" of the one session

// A fresh database under dir with tenant "C1", one active user and one session of that user.
bool prepareSignedIn(const QString& dir, VyrnConfig* config, QString* err)
{
    config->configPath = dir + QStringLiteral("/zulvas.json");
    config->nodeId = QStringLiteral("node-bench");
    config->dataRoot = dir + QStringLiteral("/data");
    config->dbPath = dir + QStringLiteral("/zulvas.db");
    config->tenant.mode = QStringLiteral("single");
    config->tenant.corpId = QStringLiteral("C1");
    config->auth.sessionPepper = QByteArrayLiteral("bench-session-pepper");
    config->auth.passwordPepper = QByteArrayLiteral("bench-password-pepper");
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    {
        VyrnDb init(*config);
        if (!init.initFreshSchema(err))
            return false;
    }
    VyrnDb db(*config);
    if (!db.open(err))
        return false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const QString& sql :
         {QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('C1','C1',0,?,?)"),
          QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, updated_at) "
                         "VALUES('C1',1,'bench-user','user',0,?,?)")}) {
        QSqlQuery q(db.database());
        if (!q.prepare(sql)) {
            *err = q.lastError().text();
            return false;
        }
        q.addBindValue(now);
        q.addBindValue(now);
        if (!q.exec()) {
            *err = q.lastError().text();
            return false;
        }
    }
    AuthUser user;
    user.userId = 1;
    user.tenantId = 1;
    user.corpId = QStringLiteral("C1");
    user.username = QStringLiteral("bench-user");
    VyrnAuth auth(*config, db.database());
    VyrnIssuedSession session;
    if (!auth.issueSession(user, &session, err))
        return false;
    g_bearer = "Authorization: Bearer " + session.token.toStdString() + "\r\n";
    return true;
}

using benchhttp::Connection;

void runRequests(benchmark::State& state, const std::string& request, int expectedStatus)
{
    Connection connection(g_port);
    for (auto _ : state) {
        if (connection.exchange(request) != expectedStatus) {
            state.SkipWithError("unexpected answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Health(benchmark::State& state)
{
    runRequests(state, "GET /health HTTP/1.1\r\nHost: b\r\n\r\n", 200);
}

void BM_ErrorBridge(benchmark::State& state)
{
    runRequests(state,
                "GET /internal/nginx/v1/errors/file-channel HTTP/1.1\r\nHost: b\r\nX-Vyr-Status: 404\r\n"
                "X-Vyr-Error: file_not_found:F000001\r\n\r\n",
                404);
}

void BM_ApiNotDeclared(benchmark::State& state)
{
    runRequests(state, "GET /api/v2/not/declared HTTP/1.1\r\nHost: b\r\n\r\n", 404);
}

void BM_AuthenticatedRead(benchmark::State& state)
{
    runRequests(state,
                "POST /api/v2/identity-session/sessions/read-current-user HTTP/1.1\r\nHost: b\r\n" + g_bearer +
                    "Content-Length: 0\r\n\r\n",
                200);
}

BENCHMARK(BM_Health)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ErrorBridge)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ApiNotDeclared)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_AuthenticatedRead)->Threads(1)->Threads(16)->UseRealTime();

std::string authenticatedReadRequest()
{
    return "POST /api/v2/identity-session/sessions/read-current-user HTTP/1.1\r\nHost: b\r\n" + g_bearer +
           "Content-Length: 0\r\n\r\n";
}

// Each of `clients` threads sends `perClient` authenticated reads on a keep-alive connection of its own; answer
// times in microseconds, all clients together. False when an answer was not 200.
bool timeAuthenticatedReads(int clients, int perClient, std::vector<double>* micros)
{
    const std::string request = authenticatedReadRequest();
    std::vector<std::vector<double>> perThread(static_cast<std::size_t>(clients));
    std::vector<int> failures(static_cast<std::size_t>(clients), 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Connection connection(g_port);
            perThread[std::size_t(c)].reserve(std::size_t(perClient));
            for (int i = 0; i < perClient; ++i) {
                const auto start = std::chrono::steady_clock::now();
                if (connection.exchange(request) != 200)
                    ++failures[std::size_t(c)];
                perThread[std::size_t(c)].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (const std::vector<double>& v : perThread)
        micros->insert(micros->end(), v.begin(), v.end());
    return std::all_of(failures.begin(), failures.end(), [](int f) { return f == 0; });
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
                perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    QTemporaryDir dir;
    VyrnConfig config;
    QString err;
    if (!dir.isValid() || !prepareSignedIn(dir.path(), &config, &err)) {
        std::fprintf(stderr, "bench_http_gateway: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    zhttp::HttpApp server;
    vyrnDrogonSetHttpApp(&server);
    server.setThreadNum(4);
    server.setClientMaxBodySize(16 * 1024 * 1024);
    server.setClientMaxMemoryBodySize(16 * 1024 * 1024);
    if (!server.addListener(QStringLiteral("127.0.0.1"), 0, &err)) {
        std::fprintf(stderr, "bench_http_gateway: %s\n", qPrintable(err));
        return 1;
    }
    registerVyrnDrogonHealthStaticErrorRoutes(config);
    registerIdentitySessionRoutes(config);
    g_port = server.listenerPort(0);
    std::thread serving([&server] { server.run(); });

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* threads : {"threads:1", "threads:16"}) {
        const auto ref = reporter.perIteration.find(std::string("BM_Health/real_time/") + threads);
        if (ref == reporter.perIteration.end() || ref->second <= 0)
            continue;
        for (const char* bm : {"BM_ErrorBridge", "BM_ApiNotDeclared", "BM_AuthenticatedRead"}) {
            const auto it = reporter.perIteration.find(std::string(bm) + "/real_time/" + threads);
            if (it != reporter.perIteration.end())
                std::printf("ratio %s / BM_Health (%s): %.2f\n", bm, threads, it->second / ref->second);
        }
    }

    // Warm-up: every I/O thread's connections have served requests before the count starts.
    constexpr int kClients = 64;
    constexpr int kPerClient = 200;
    VyrnDb::setStatementCountingForTesting(true);
    std::vector<double> warm;
    if (!timeAuthenticatedReads(kClients, 50, &warm)) {
        std::fprintf(stderr, "bench_http_gateway: an authenticated read failed\n");
        return 1;
    }
    const qint64 preparedBefore = VyrnDb::freshStatementRunsForTesting();
    std::vector<double> micros;
    const bool ok = timeAuthenticatedReads(kClients, kPerClient, &micros);
    const qint64 prepared = VyrnDb::freshStatementRunsForTesting() - preparedBefore;
    VyrnDb::setStatementCountingForTesting(false);
    if (!ok) {
        std::fprintf(stderr, "bench_http_gateway: an authenticated read failed\n");
        return 1;
    }
    std::printf("authenticated read, %d connections: p50 %.2f ms, p99 %.2f ms\n", kClients,
                percentile(micros, 0.50) / 1000.0, percentile(micros, 0.99) / 1000.0);
    std::printf("statements prepared per authenticated request after warm-up: %.3f\n",
                double(prepared) / double(kClients * kPerClient));
    benchmark::Shutdown();
    server.stop();
    serving.join();
    vyrnDrogonSetHttpApp(nullptr);
    return 0;
}
