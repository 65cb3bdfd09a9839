// The front proxy's auth sub-request against the liveness route, on the same running server (4 I/O threads) and
// the same wrk settings (2 threads, 8 connections, 10 s): a signed-in user's download decision that is refused
// late ("file_not_ready": the session, the task, its visibility and the file have all been read) per second,
// against "/health" per second. Prints both rates, their p50/p99 latencies and
// ratio = health req/s / gate req/s (lower is better). Then the same for a granted chunk-upload decision, printed as
// upload decisions/s / health req/s (higher is better). Last, the same server's signed-in read of the current user
// against "/health" with wrk at 64 connections (4 threads), alternating, five rounds: printed per round (with the
// server's processor time per request and the load average) and as the median of authenticated reads/s / health
// req/s (higher is better).
//
// "bench_gate [seconds] [read [path]]": "read" runs only the authenticated-read rounds, against another signed-in
// read route (a GET with an empty query) when a path is given.
//
// Each sub-request opens its own database connections (the authentication step, the decision, the download
// audit), each with the standard pragmas; that cost is what the ratio shows.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/test_sql.h"

#include "bench_timing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct WrkRun {
    double requestsPerSecond = 0;
    qint64 requests = 0;
    double serverCpuSeconds = 0;  // the server's user and system time during the run
    QString p50;
    QString p99;
    qint64 non2xx = 0;
    QString raw;
};

// User plus system time of the process so far, in seconds; 0 when it cannot be read.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces: utime and stime are the
    // 12th and 13th of them.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

WrkRun runWrk(quint16 port, const QString& path, const QStringList& headers, int seconds, int threads = 2,
              int connections = 8, qint64 serverPid = 0)
{
    QStringList args = {QStringLiteral("-t%1").arg(threads), QStringLiteral("-c%1").arg(connections),
                        QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--latency")};
    for (const QString& h : headers)
        args << QStringLiteral("-H") << h;
    args << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
    QProcess wrk;
    const double cpuBefore = processCpuSeconds(serverPid);
    wrk.start(QStringLiteral("wrk"), args);
    wrk.waitForFinished(seconds * 1000 + 60000);
    WrkRun run;
    run.serverCpuSeconds = processCpuSeconds(serverPid) - cpuBefore;
    run.raw = QString::fromUtf8(wrk.readAllStandardOutput());
    const auto rate = QRegularExpression(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).match(run.raw);
    run.requestsPerSecond = rate.hasMatch() ? rate.captured(1).toDouble() : 0;
    run.requests = QRegularExpression(QStringLiteral("(\\d+) requests in")).match(run.raw).captured(1).toLongLong();
    run.p50 = QRegularExpression(QStringLiteral("\\n\\s+50%\\s+(\\S+)")).match(run.raw).captured(1);
    run.p99 = QRegularExpression(QStringLiteral("\\n\\s+99%\\s+(\\S+)")).match(run.raw).captured(1);
    const auto non2xx = QRegularExpression(QStringLiteral("Non-2xx or 3xx responses:\\s+(\\d+)")).match(run.raw);
    run.non2xx = non2xx.hasMatch() ? non2xx.captured(1).toLongLong() : 0;
    return run;
}

// The server's processor time per request of a run, in microseconds.
double cpuMicrosPerRequest(const WrkRun& run)
{
    return run.requests > 0 ? run.serverCpuSeconds * 1e6 / double(run.requests) : 0;
}

const QString kCurrentUserPath = QStringLiteral("/api/v2/identity-session/sessions/read-current-user");

// The signed-in read of readPath against /health on the same server (process serverPid), alternating, kReadRounds
// rounds of `seconds` each; false when a read was refused or wrk gave no rate.
bool compareAuthenticatedRead(quint16 port, qint64 serverPid, const QString& token, int seconds,
                              const QString& readPath = kCurrentUserPath)
{
    constexpr int kReadRounds = 5;
    constexpr int kThreads = 4;
    constexpr int kConnections = 64;
    const QStringList readHeaders = {QStringLiteral("Authorization: Bearer %1").arg(token)};
    runWrk(port, readPath, readHeaders, 1, kThreads, kConnections);  // every connection and thread warm
    std::vector<double> ratios, readCpu, healthCpu;
    for (int round = 0; round < kReadRounds; ++round) {
        const std::string loadBefore = benchLoadAverage();
        const WrkRun read = runWrk(port, readPath, readHeaders, seconds, kThreads, kConnections, serverPid);
        const WrkRun health =
            runWrk(port, QStringLiteral("/health"), {}, seconds, kThreads, kConnections, serverPid);
        if (read.non2xx != 0 || read.requestsPerSecond <= 0 || health.requestsPerSecond <= 0) {
            std::fprintf(stderr, "bench_gate: round %d: %lld reads refused or no rate\n%s\n%s\n", round, read.non2xx,
                         qUtf8Printable(read.raw), qUtf8Printable(health.raw));
            return false;
        }
        ratios.push_back(read.requestsPerSecond / health.requestsPerSecond);
        readCpu.push_back(cpuMicrosPerRequest(read));
        healthCpu.push_back(cpuMicrosPerRequest(health));
        std::printf("round %d: read %9.1f req/s (p50 %s, p99 %s, %.1f us CPU)  health %9.1f req/s (p50 %s, p99 %s, "
                    "%.1f us CPU)  ratio %.3f  load %s -> %s\n",
                    round, read.requestsPerSecond, qUtf8Printable(read.p50), qUtf8Printable(read.p99),
                    readCpu.back(), health.requestsPerSecond, qUtf8Printable(health.p50), qUtf8Printable(health.p99),
                    healthCpu.back(), ratios.back(), loadBefore.c_str(), benchLoadAverage().c_str());
    }
    std::printf("server CPU per request, medians: read %.1f us, health %.1f us\n", benchMedian(readCpu),
                benchMedian(healthCpu));
    std::printf("ratio = authenticated reads/s / health req/s, %d connections, median of %d rounds = %.3f  "
                "(target >= 0.5)\n",
                kConnections, kReadRounds, benchMedian(ratios));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (QStandardPaths::findExecutable(QStringLiteral("wrk")).isEmpty()) {
        std::fprintf(stderr, "bench_gate: wrk is not installed\n");
        return 1;
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const bool readOnly = argc > 2 && std::strcmp(argv[2], "read") == 0;

    zulvas_test::ServerProcess server;
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(server);
    if (!init.failure.empty()) {
        std::fprintf(stderr, "bench_gate: %s\n", init.failure.c_str());
        return 1;
    }
    QString token;
    {
        zulvas_test::TestSql conn(init.dbPath);
        zulvas_test::OrgSeeder seed(conn.db(), init.sessionPepper);
        const qint64 tenant = seed.tenant(init.corpId);
        const qint64 alice = seed.user(tenant, init.corpId, QStringLiteral("alice"));
        token = seed.tenantSession(alice, tenant, init.corpId);
        // A task of alice's whose one file is still waiting for its chunks, written now so that the server's
        // maintenance pass does not expire it as an abandoned upload.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        seed.exec(QStringLiteral("INSERT INTO task(tenant_id, corp_id, task_id, display_no, src_node, local_node, "
                                 "dst_node, creator_user_id, src_user, status, created_at, updated_at) VALUES(?, ?, "
                                 "'T-BENCH', 'D-1', 'node-test', 'node-test', 'node-test', ?, 'alice', 'W', ?, ?)"),
                  {tenant, init.corpId, alice, now, now});
        seed.exec(
            QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                           "stage, status, created_at, updated_at) SELECT id, 'F000001', 'a.bin', 10, 10, 1, "
                           "x'00', 'U', 'W', ?, ? FROM task WHERE task_id='T-BENCH'"),
            {now, now});
        if (!seed.error().isEmpty()) {
            std::fprintf(stderr, "bench_gate: seeding failed: %s\n", qUtf8Printable(seed.error()));
            return 1;
        }
    }
    server.environment().insert(QStringLiteral("VYR_DROGON_THREAD_NUM"), QStringLiteral("4"));
    if (!server.start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--port"), QString::number(server.port())}) ||
        !server.waitForListening()) {
        std::fprintf(stderr, "bench_gate: server did not start: %s\n", server.stop().err.constData());
        return 1;
    }
    if (readOnly) {
        const QString readPath = argc > 3 ? QString::fromLocal8Bit(argv[3]) : kCurrentUserPath;
        const bool ok = compareAuthenticatedRead(server.port(), server.processId(), token, seconds, readPath);
        server.stop();
        return ok ? 0 : 1;
    }

    const QStringList gateHeaders = {
        QStringLiteral("Authorization: Bearer %1").arg(token),
        QStringLiteral("X-Original-Method: GET"),
        QStringLiteral("X-Original-URI: /file-channel/v1/task-download/%1/T-BENCH/F000001").arg(init.corpId),
        QStringLiteral("X-Vyr-Auth-Transport: nginx-auth-request"),
        QStringLiteral("X-Vyr-Rate-Limit-Owner-Pid: %1").arg(::getpid()),
    };
    // One checked request first: the decision must be the late refusal, not an early one.
    const WrkRun probe = runWrk(server.port(), QStringLiteral("/internal/nginx/v1/auth/file-channel"), gateHeaders, 1);
    const WrkRun gate = runWrk(server.port(), QStringLiteral("/internal/nginx/v1/auth/file-channel"), gateHeaders, seconds);
    // The upload decision a chunk PUT gets: granted, nothing written without rate rules or storage admission.
    const QStringList uploadHeaders = {
        QStringLiteral("Authorization: Bearer %1").arg(token),
        QStringLiteral("X-Original-Method: PUT"),
        QStringLiteral("X-Original-URI: /file-channel/v1/task-upload/%1/T-BENCH/F000001/chunk/000000").arg(init.corpId),
        QStringLiteral("X-Vyr-Content-Length: 10"),
        QStringLiteral("X-Vyr-Auth-Transport: nginx-auth-request"),
        QStringLiteral("X-Vyr-Rate-Limit-Owner-Pid: %1").arg(::getpid()),
    };
    const WrkRun upload =
        runWrk(server.port(), QStringLiteral("/internal/nginx/v1/auth/file-channel"), uploadHeaders, seconds);
    const WrkRun health = runWrk(server.port(), QStringLiteral("/health"), {}, seconds);
    const bool readCompared = compareAuthenticatedRead(server.port(), server.processId(), token, seconds);
    server.stop();
    if (!readCompared)
        return 1;

    {
        zulvas_test::TestSql conn(init.dbPath);
        const QString last = conn.exec(QStringLiteral("SELECT error_code FROM audit_event WHERE "
                                                      "event_type='download.denied' ORDER BY id DESC LIMIT 1"))
                                 .toString();
        if (last != QLatin1String("file_not_ready")) {
            std::fprintf(stderr, "bench_gate: the decision was \"%s\", not file_not_ready\n%s\n", qUtf8Printable(last),
                         qUtf8Printable(probe.raw));
            return 1;
        }
    }
    if (upload.non2xx != 0) {
        std::fprintf(stderr, "bench_gate: %lld upload decisions were refused\n%s\n", upload.non2xx,
                     qUtf8Printable(upload.raw));
        return 1;
    }
    if (gate.requestsPerSecond <= 0 || upload.requestsPerSecond <= 0 || health.requestsPerSecond <= 0) {
        std::fprintf(stderr, "bench_gate: wrk gave no rate\n%s\n%s\n", qUtf8Printable(gate.raw),
                     qUtf8Printable(health.raw));
        return 1;
    }
    std::printf("gate   (file_not_ready, %d s): %10.1f req/s  p50 %s  p99 %s  (non-2xx %lld, as expected)\n", seconds,
                gate.requestsPerSecond, qUtf8Printable(gate.p50), qUtf8Printable(gate.p99), gate.non2xx);
    std::printf("upload (granted, %d s):        %10.1f req/s  p50 %s  p99 %s\n", seconds, upload.requestsPerSecond,
                qUtf8Printable(upload.p50), qUtf8Printable(upload.p99));
    std::printf("health (%d s):                 %10.1f req/s  p50 %s  p99 %s\n", seconds, health.requestsPerSecond,
                qUtf8Printable(health.p50), qUtf8Printable(health.p99));
    std::printf("ratio = health req/s / gate req/s = %.2f  (target <= 15)\n",
                health.requestsPerSecond / gate.requestsPerSecond);
    std::printf("ratio = upload decisions/s / health req/s = %.3f  (target >= 0.25)\n",
                upload.requestsPerSecond / health.requestsPerSecond);
    return 0;
}
