// The cost of a preview open: 2,000 opens of a ready 1 KiB text task file on one keep-alive connection against
// 2,000 GET /health on another, in the same run (median of three); printed is the time of the health requests /
// the time of the opens (target 0.2 or more). Run with 1,000 and with 100,000 tasks in the tenant: the ratio may
// fall by at most 10 % (the task lookup searches by tenant and task id).
#include "bench_preview_seed.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{

// Seconds for `count` exchanges of the request on one keep-alive connection; -1 when an answer was not 200.
double timeExchanges(quint16 port, const std::string& request, int count)
{
    benchhttp::Connection connection(port);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (connection.exchange(request) != 200)
            return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ratio health / open with `tasks` tasks in the tenant (the measured one among them); 0 on a failure.
double ratioWith(int tasks)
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
            return 0;
        VyrnDb db(config);
        if (!db.open(&err) || !benchpreview::seedTenant(config, db.database(), &bearer, &err)) {
            std::printf("seed: %s\n", qPrintable(err));
            return 0;
        }
        db.database().transaction();
        for (int i = 1; i < tasks; ++i) {
            if (!benchpreview::addTaskFile(config, db.database(),
                                           QStringLiteral("T-%1").arg(i, 7, 10, QLatin1Char('0')),
                                           QStringLiteral("f.txt"), QByteArray(), 1024, false, &err)) {
                std::printf("filler: %s\n", qPrintable(err));
                return 0;
            }
        }
        db.database().commit();
        if (!benchpreview::addTaskFile(config, db.database(), QStringLiteral("T-TXT"), QStringLiteral("notes.txt"),
                                       QByteArray(1024, 'n'), 1024, true, &err)) {
            std::printf("seed: %s\n", qPrintable(err));
            return 0;
        }
    }

    benchpreview::Server server(config, 4);
    if (!server.start(&err)) {
        std::printf("listen: %s\n", qPrintable(err));
        return 0;
    }
    const std::string open = benchpreview::openRequest(bearer, "T-TXT");
    {
        benchhttp::Connection c(server.port());
        if (c.exchange(open) != 200 || benchpreview::previewIdOf(c.lastBody()).empty()) {
            std::printf("open failed: %s\n", c.lastBody().c_str());
            return 0;
        }
    }
    const std::string health = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
    timeExchanges(server.port(), open, 50);  // warm connections and statements
    timeExchanges(server.port(), health, 50);
    std::vector<double> ratios;
    for (int run = 0; run < 3; ++run) {
        const double opens = timeExchanges(server.port(), open, 2000);
        const double healths = timeExchanges(server.port(), health, 2000);
        if (opens <= 0 || healths <= 0) {
            std::printf("a request failed\n");
            return 0;
        }
        std::printf("  %d tasks: 2000 opens %.1f ms, 2000 health %.1f ms\n", tasks, opens * 1e3, healths * 1e3);
        ratios.push_back(healths / opens);
    }
    std::sort(ratios.begin(), ratios.end());
    VyrnDb::releaseThreadConnections();
    return ratios[1];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Each tenant size runs in a process of its own (the routes are registered once per process).
    if (argc > 1) {
        std::printf("RATIO %.6f\n", ratioWith(std::atoi(argv[1])));
        return 0;
    }
    auto run = [&](int tasks) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QString::number(tasks)});
        child.waitForFinished(-1);
        double ratio = 0;
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            if (line.startsWith("RATIO "))
                ratio = line.mid(6).toDouble();
            else if (!line.isEmpty())
                std::printf("%s\n", line.constData());
        }
        return ratio;
    };
    const double small = run(1000);
    const double large = run(100000);
    std::printf("ratio health / open, 1,000 tasks:   %.2f (target >= 0.2)\n", small);
    std::printf("ratio health / open, 100,000 tasks: %.2f (target >= 0.2)\n", large);
    if (small > 0)
        std::printf("change with 100x the tasks: %+.0f %% (target: a fall of at most 10 %%)\n",
                    (large / small - 1) * 100);
    return small > 0 && large > 0 ? 0 : 1;
}
