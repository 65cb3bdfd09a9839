// Preview streaming against nginx serving the same file itself, in one run:
//   - reference: GET of the 50 MiB PDF from a static location of an nginx front;
//   - measured: GET of the same PDF through the signed-in preview resource route of the in-process server (4 I/O
//     threads, no byte policy), straight to its port; for information also through the nginx front.
// Each is the median of three; printed are MB/s and measured / reference (target 0.5 or more).
// Then memory: 16 concurrent streams of the PDF; printed is the growth of peak RSS over the run (target under
// 64 MiB in all: a stream holds one read buffer, never the file).
#include "bench_nginx_front.h"
#include "bench_preview_seed.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

namespace
{

// Peak resident set (VmHWM) in KiB.
long peakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Resets the peak resident set to the current one (Linux 4.0 and later).
void resetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    constexpr qint64 size = 50LL * 1024 * 1024;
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
        if (!db.open(&err) || !benchpreview::seedTenant(config, db.database(), &bearer, &err) ||
            !benchpreview::addTaskFile(config, db.database(), QStringLiteral("T-PDF"), QStringLiteral("doc.pdf"),
                                       QByteArrayLiteral("%PDF-1.4\n"), size, true, &err)) {
            std::printf("seed: %s\n", qPrintable(err));
            return 1;
        }
    }
    // The reference serves the very file the preview streams.
    const QString finalDir =
        QFileInfo(taskFinalPath(config, config.nodeId, tenantKey(1), QStringLiteral("T-PDF"), QStringLiteral("F1")))
            .path();

    benchpreview::Server server(config, 4);
    if (!server.start(&err)) {
        std::printf("listen: %s\n", qPrintable(err));
        return 1;
    }
    std::string previewId;
    {
        benchhttp::Connection c(server.port());
        if (c.exchange(benchpreview::openRequest(bearer, "T-PDF")) == 200)
            previewId = benchpreview::previewIdOf(c.lastBody());
        if (previewId.empty()) {
            std::printf("open failed: %s\n", c.lastBody().c_str());
            return 1;
        }
    }
    const std::string resource = "/api/v2/file-access/preview/resource/" + previewId;

    // Memory first, before the single streams have raised the peak for other reasons.
    benchhttp::fetch(server.port(), resource, bearer);  // warm the stream pool and statements
    resetPeakRss();
    const long before = peakRssKiB();
    std::atomic<int> failures{0};
    std::vector<std::thread> streams;
    for (int i = 0; i < 16; ++i)
        streams.emplace_back([&] {
            if (benchhttp::fetch(server.port(), resource, bearer) != size)
                ++failures;
        });
    for (std::thread& t : streams)
        t.join();
    const long growth = peakRssKiB() - before;

    const double direct = benchhttp::medianMBps(server.port(), resource, bearer, size);
    double staticRef = 0;
    double viaFront = 0;
    benchhttp::NginxFront front;
    if (front.start(dir.path(), finalDir, server.port())) {
        staticRef = benchhttp::medianMBps(front.port(), "/static/final", {}, size);
        viaFront = benchhttp::medianMBps(front.port(), resource, bearer, size);
    }

    std::printf("file: 50 MiB PDF\n");
    std::printf("nginx static        %8.0f MB/s\n", staticRef);
    std::printf("preview direct      %8.0f MB/s\n", direct);
    std::printf("preview via nginx   %8.0f MB/s\n", viaFront);
    if (staticRef > 0) {
        std::printf("ratio direct / nginx static:    %.2f (target >= 0.5)\n", direct / staticRef);
        std::printf("ratio via nginx / nginx static: %.2f (for information)\n", viaFront / staticRef);
    }
    std::printf("16 concurrent streams: %d failed, peak RSS growth %.1f MiB (target < 64)\n", failures.load(),
                growth / 1024.0);
    VyrnDb::releaseThreadConnections();
    return failures.load() == 0 ? 0 : 1;
}
