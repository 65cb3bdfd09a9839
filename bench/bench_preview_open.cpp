// The cost of a preview open: 2,000 opens of a ready 1 KiB text task file against 2,000 GET /health, both on the
// same keep-alive connection; printed is the time of the health requests / the time of the opens (target 0.2 or
// more). Run with 1,000 and with 100,000 tasks in the tenant: the ratio may fall by at most 10 % (the task lookup
// searches by tenant and task id).
//
// Each tenant size is served by a process of its own (the routes are registered once per process); both stay up
// and the parent asks them for rounds in turn (ABBA), so both sizes are measured in the same minutes. A round sends
// its 2,000 opens and 2,000 health requests one after the other in turn (open, health, open, ...), so a change of
// load during the round weighs on both alike; printed are the medians over the rounds with their ranges.
#include "bench_preview_seed.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr int kPerRound = 2000;  // opens and health requests each
constexpr int kRounds = 11;
constexpr int kWarmup = 300;
constexpr int kCpuBlock = 200;  // requests of one kind between two readings of the processor time

// Seconds for `count` exchanges of the request on the connection; -1 when an answer was not 200 or, when
// `mustContain` is given, did not contain it.
double timeExchanges(benchhttp::Connection& connection, const std::string& request, int count, const char* mustContain)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (connection.exchange(request) != 200)
            return -1;
        if (mustContain && connection.lastBody().find(mustContain) == std::string::npos)
            return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time in seconds of every thread of this process but the calling one (the server's threads, when the
// client runs on the calling thread).
double serverCpuSeconds()
{
    const pid_t self = pid_t(::syscall(SYS_gettid));
    double total = 0;
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (tid.toInt() == self)
            continue;
        QFile stat(tasks.filePath(tid) + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly))
            total += stat.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return total;
}

// The child: seeds a tenant with `tasks` tasks (the measured one among them), serves it, and answers each "round"
// line on stdin with "ROUND <open seconds> <health seconds> <open cpu> <health cpu>" until stdin ends (the last two:
// the server's processor time for the same numbers of opens and health requests, sent in blocks of 200).
int serve(int tasks)
{
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    config.auth.sessionPepper = QByteArrayLiteral("bench-session-pepper");
    config.storage.controlStatePath = dir.path() + QStringLiteral("/state/control.json");
    QString err;
    std::string bearer;
    {
        VyrnDb init(config);
        if (!benchInitFreshSchema(init))
            return 1;
        VyrnDb db(config);
        if (!db.open(&err) || !benchpreview::seedTenant(config, db.database(), &bearer, &err)) {
            std::printf("seed: %s\n", qPrintable(err));
            return 1;
        }
        db.database().transaction();
        for (int i = 1; i < tasks; ++i) {
            if (!benchpreview::addTaskFile(config, db.database(),
                                           QStringLiteral("T-%1").arg(i, 7, 10, QLatin1Char('0')),
                                           QStringLiteral("f.txt"), QByteArray(), 1024, false, &err)) {
                std::printf("filler: %s\n", qPrintable(err));
                return 1;
            }
        }
        db.database().commit();
        if (!benchpreview::addTaskFile(config, db.database(), QStringLiteral("T-TXT"), QStringLiteral("notes.txt"),
                                       QByteArray(1024, 'n'), 1024, true, &err)) {
            std::printf("seed: %s\n", qPrintable(err));
            return 1;
        }
    }

    benchpreview::Server server(config, 4);
    if (!server.start(&err)) {
        std::printf("listen: %s\n", qPrintable(err));
        return 1;
    }
    const std::string open = benchpreview::openRequest(bearer, "T-TXT");
    const std::string health = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
    const char* ready = "\"state\":\"ready\"";
    benchhttp::Connection connection(server.port());
    if (connection.exchange(open) != 200 || benchpreview::previewIdOf(connection.lastBody()).empty()) {
        std::printf("open failed: %s\n", connection.lastBody().c_str());
        return 1;
    }
    // Warm the connection, the kept statements and the caches of both routes.
    if (timeExchanges(connection, open, kWarmup, ready) < 0 ||
        timeExchanges(connection, health, kWarmup, nullptr) < 0) {
        std::printf("warm-up failed\n");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    std::string line;
    while (std::getline(std::cin, line)) {
        // One open, then one health request, and again: both kinds meet the same load at the same moments.
        double opens = 0, healths = 0;
        bool failed = false;
        for (int i = 0; i < kPerRound && !failed; ++i) {
            const auto t0 = Clock::now();
            failed = connection.exchange(open) != 200 || connection.lastBody().find(ready) == std::string::npos;
            const auto t1 = Clock::now();
            failed = failed || connection.exchange(health) != 200;
            const auto t2 = Clock::now();
            opens += std::chrono::duration<double>(t1 - t0).count();
            healths += std::chrono::duration<double>(t2 - t1).count();
        }
        // The server's processor time, kind by kind in blocks (reading it after every request would weigh on both).
        double openCpu = 0, healthCpu = 0;
        for (int block = 0; block < kPerRound / kCpuBlock && !failed; ++block) {
            const double c0 = serverCpuSeconds();
            for (int i = 0; i < kCpuBlock && !failed; ++i)
                failed = connection.exchange(open) != 200 || connection.lastBody().find(ready) == std::string::npos;
            const double c1 = serverCpuSeconds();
            for (int i = 0; i < kCpuBlock && !failed; ++i)
                failed = connection.exchange(health) != 200;
            const double c2 = serverCpuSeconds();
            openCpu += c1 - c0;
            healthCpu += c2 - c1;
        }
        if (failed) {
            std::printf("a request failed: %s\n", connection.lastBody().c_str());
            opens = healths = -1;
        }
        std::printf("ROUND %.9f %.9f %.9f %.9f\n", opens, healths, openCpu, healthCpu);
        std::fflush(stdout);
    }
    VyrnDb::releaseThreadConnections();
    return 0;
}

// One serving child as the parent sees it.
class Child
{
  public:
    explicit Child(int tasks) : tasks_(tasks)
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QCoreApplication::applicationFilePath(), {QStringLiteral("serve"), QString::number(tasks)});
    }
    ~Child()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(60000))
            process_.kill();
    }
    int tasks() const
    {
        return tasks_;
    }
    // The next line that starts with `prefix` (other lines are passed on); empty when the child ended first.
    QByteArray lineStartingWith(const char* prefix)
    {
        for (;;) {
            while (!process_.canReadLine()) {
                if (!process_.waitForReadyRead(-1))
                    return QByteArray();
            }
            const QByteArray line = process_.readLine().trimmed();
            if (line.startsWith(prefix))
                return line;
            if (!line.isEmpty())
                std::printf("  [%d tasks] %s\n", tasks_, line.constData());
        }
    }
    // One round: false when it failed.
    bool round(double* opens, double* healths, double* openCpu, double* healthCpu)
    {
        process_.write("round\n");
        process_.waitForBytesWritten(-1);
        const QList<QByteArray> parts = lineStartingWith("ROUND ").split(' ');
        if (parts.size() != 5)
            return false;
        *opens = parts.at(1).toDouble();
        *healths = parts.at(2).toDouble();
        *openCpu = parts.at(3).toDouble();
        *healthCpu = parts.at(4).toDouble();
        return *opens > 0 && *healths > 0 && *openCpu > 0 && *healthCpu > 0;
    }

  private:
    int tasks_;
    QProcess process_;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 2 && std::string(argv[1]) == "serve")
        return serve(std::atoi(argv[2]));

    Child small(1000);
    Child large(100000);
    for (Child* child : {&small, &large}) {
        if (child->lineStartingWith("READY").isEmpty()) {
            std::printf("the %d-task server did not start\n", child->tasks());
            return 1;
        }
    }
    std::vector<double> ratios[2], cpuRatios[2], changes;
    for (int r = 0; r < kRounds; ++r) {
        double ratio[2] = {0, 0};
        Child* order[2] = {&small, &large};
        if (r % 2)
            std::swap(order[0], order[1]);
        for (Child* child : order) {
            double opens = 0, healths = 0, openCpu = 0, healthCpu = 0;
            if (!child->round(&opens, &healths, &openCpu, &healthCpu)) {
                std::printf("round %d with %d tasks failed\n", r + 1, child->tasks());
                return 1;
            }
            const int at = child == &large;
            ratio[at] = healths / opens;
            ratios[at].push_back(ratio[at]);
            cpuRatios[at].push_back(healthCpu / openCpu);
            std::printf("  round %2d, %6d tasks: %d opens %7.1f ms (%3.0f us each), %d health %6.1f ms, ratio %.3f; "
                        "server cpu per open %3.0f us, per health %3.0f us, ratio %.3f\n",
                        r + 1, child->tasks(), kPerRound, opens * 1e3, opens * 1e6 / kPerRound, kPerRound,
                        healths * 1e3, ratio[at], openCpu * 1e6 / kPerRound, healthCpu * 1e6 / kPerRound,
                        healthCpu / openCpu);
        }
        changes.push_back(ratio[1] / ratio[0] - 1);
    }
    const auto range = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    const char* const names[2] = {"1,000 tasks:  ", "100,000 tasks:"};
    for (int at = 0; at < 2; ++at)
        std::printf("ratio health / open, %s %.3f (rounds %.3f .. %.3f; target >= 0.2); in server processor "
                    "time %.3f (%.3f .. %.3f)\n",
                    names[at], median(ratios[at]), range(ratios[at]).first, range(ratios[at]).second,
                    median(cpuRatios[at]), range(cpuRatios[at]).first, range(cpuRatios[at]).second);
    const double s = median(ratios[0]);
    const double l = median(ratios[1]);
    std::printf("change with 100x the tasks: %+.1f %% of the medians, %+.1f %% median of the rounds' changes "
                "(%+.1f .. %+.1f %%; target: a fall of at most 10 %%); in processor time %+.1f %% of the medians\n",
                (l / s - 1) * 100, median(changes) * 100, range(changes).first * 100, range(changes).second * 100,
                (median(cpuRatios[1]) / median(cpuRatios[0]) - 1) * 100);
    return 0;
}
