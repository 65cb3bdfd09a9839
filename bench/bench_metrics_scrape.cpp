// The cost of a scrape of /metrics on a node with 10 000 tasks (a file and three processing steps each, one task in
// ten waiting for storage or the scanner) and 1 000 users with a live session each. Three figures, medians of 200
// rounds, in this process:
// - the exposition the route answers (vyrnMetricsText, every family registered and filled) against the liveness
//   body of the health route (ratio = exposition / liveness);
// - one round of the query gauges (vyrnSampleMetricsOnce: the waits by stage, jobs, tasks, deliveries, volumes,
//   reservations, leases, sessions), which runs on its own thread every 10 s and never in a scrape, against one
//   COUNT(*) over the task table (ratio = round / count);
// - a counter bump, with counting on and off (the switch only this benchmark uses), per million bumps;
// - GET /metrics over HTTP (a keep-alive loopback connection to the server's own routes: the token check, the
//   request pool, the exposition) against GET /health on the same server (ratio = scrape / health).
#include "bench_http_client.h"
#include "bench_schema.h"
#include "bench_timing.h"
#include "core/vyrn_config.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_http_metrics.h"
#include "gateway/vyrn_metrics_sampler.h"
#include "http/http_app.h"
#include "routes/vyrn_drogon_health_routes.h"
#include "routes/vyrn_metrics_routes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace
{

constexpr int kTasks = 10000;
constexpr int kUsers = 1000;

bool seed(QSqlDatabase db, qint64 now)
{
    QSqlQuery q(db);
    if (!q.exec("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                "VALUES('corp-bench', 'corp-bench', 0, 1, 1)"))
        return false;
    const qint64 tenant = q.lastInsertId().toLongLong();
    if (!db.transaction())
        return false;
    QSqlQuery user(db), session(db), task(db), file(db), step(db);
    user.prepare("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                 "VALUES('corp-bench', ?, ?, 1, 1)");
    session.prepare("INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, token_hash, created_at, "
                    "last_seen_at, expires_at) VALUES(?, ?, ?, 'corp-bench', randomblob(32), 1, 1, ?)");
    for (int i = 0; i < kUsers; ++i) {
        user.addBindValue(tenant);
        user.addBindValue(QStringLiteral("user%1").arg(i));
        if (!user.exec()) {
            std::printf("user: %s\n", qPrintable(user.lastError().text()));
            return false;
        }
        session.addBindValue(QStringLiteral("s%1").arg(i));
        session.addBindValue(user.lastInsertId());
        session.addBindValue(tenant);
        session.addBindValue(now + 3600);
        if (!session.exec()) {
            std::printf("session: %s\n", qPrintable(session.lastError().text()));
            return false;
        }
    }
    task.prepare("INSERT INTO task(task_id, corp_id, tenant_id, status, dst_type, total_size, created_at, "
                 "updated_at) VALUES(?, 'corp-bench', ?, ?, 'user', 4096, 1, 1)");
    file.prepare("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, stage, "
                 "status, created_at, updated_at) VALUES(?, 'F000001', 'f', 1, 1, 1, x'00', 'U', 'W', 1, 1)");
    step.prepare("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, reason_code, updated_at) "
                 "VALUES(?, ?, ?, ?, ?, ?)");
    const char* const statuses[] = {"W", "R", "F", "F", "E"};
    for (int i = 0; i < kTasks; ++i) {
        task.addBindValue(QStringLiteral("T%1").arg(i));
        task.addBindValue(tenant);
        task.addBindValue(QString::fromLatin1(statuses[i % 5]));
        if (!task.exec()) {
            std::printf("task: %s\n", qPrintable(task.lastError().text()));
            return false;
        }
        const qint64 taskPk = task.lastInsertId().toLongLong();
        file.addBindValue(taskPk);
        if (!file.exec()) {
            std::printf("file: %s\n", qPrintable(file.lastError().text()));
            return false;
        }
        const qint64 filePk = file.lastInsertId().toLongLong();
        const bool waits = i % 10 == 0;
        for (const char* key : {"hash", "virus", "crypto"}) {
            const bool waiting = waits && QLatin1String(key) == QLatin1String(i % 20 == 0 ? "hash" : "virus");
            step.addBindValue(taskPk);
            step.addBindValue(filePk);
            step.addBindValue(QString::fromLatin1(key));
            step.addBindValue(waiting ? "waiting" : "done");
            step.addBindValue(waiting ? (i % 20 == 0 ? "waiting_for_storage" : "waiting_for_virus_scanner") : "ok");
            step.addBindValue(now - i);
            if (!step.exec()) {
                std::printf("step: %s\n", qPrintable(step.lastError().text()));
                return false;
            }
        }
    }
    return db.commit();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        VyrnDb handle(config);
        if (!benchInitFreshSchema(handle) || !handle.open() || !seed(handle.database(), now)) {
            std::printf("setup failed\n");
            return 1;
        }
    }

    // Every family the server registers at start-up, filled as after some traffic.
    config.web.metricsToken = QStringLiteral("bench-metrics-token-0123456789abcdef");
    zhttp::HttpApp server;
    vyrnDrogonSetHttpApp(&server);
    server.setThreadNum(4);
    vyrnInstallHttpMetrics(server);
    registerVyrnDrogonHealthStaticErrorRoutes(config);
    registerVyrnMetricsRoute(config);
    QString err;
    if (!vyrnSampleMetricsOnce(config, &err)) {
        std::printf("sample failed: %s\n", qPrintable(err));
        return 1;
    }

    std::size_t bytes = 0;
    const double exposition = benchMedianMs(200, [&] { bytes = vyrnMetricsText().size(); });
    const double liveness = benchMedianMs(200, [] { (void)vyrnDrogonLivenessBody(); });
    bool sampled = true;
    const double round = benchMedianMs(50, [&] { sampled = vyrnSampleMetricsOnce(config, &err) && sampled; });
    VyrnDb handle(config);
    handle.open();
    qint64 counted = 0;
    const double count = benchMedianMs(50, [&] {
        QSqlQuery q(handle.database());
        if (q.exec("SELECT COUNT(*) FROM task") && q.next())
            counted = q.value(0).toLongLong();
    });

    const VyrnCounter counter = vyrnMetricCounter("zulvas_bench_bumps_total", "Bench only.");
    auto bumps = [&] {
        for (int i = 0; i < 1000000; ++i)
            counter.add();
    };
    const double on = benchMedianMs(9, bumps);
    vyrnMetricsSetCountingForBench(false);
    const double off = benchMedianMs(9, bumps);
    vyrnMetricsSetCountingForBench(true);

    QString listenErr;
    if (!server.addListener(QStringLiteral("127.0.0.1"), 0, &listenErr)) {
        std::printf("listen failed: %s\n", qPrintable(listenErr));
        return 1;
    }
    std::thread serving([&server] { server.run(); });
    const std::string scrapeRequest = "GET /metrics HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " +
                                      config.web.metricsToken.toStdString() + "\r\n\r\n";
    const std::string healthRequest = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
    benchhttp::Connection connection(server.listenerPort(0));
    int scrapeStatus = 0, healthStatus = 0;
    for (int i = 0; i < 20; ++i) {  // warm both routes and the pool's threads
        scrapeStatus = connection.exchange(scrapeRequest);
        healthStatus = connection.exchange(healthRequest);
    }
    const double scrapeHttp = benchMedianMs(200, [&] { scrapeStatus = connection.exchange(scrapeRequest); });
    const std::size_t scrapeBytes = connection.lastBody().size();
    const double healthHttp = benchMedianMs(200, [&] { healthStatus = connection.exchange(healthRequest); });
    server.stop();
    serving.join();

    std::printf("tasks %d, users %d, tasks counted %lld, sample rounds ok %s\n", kTasks, kUsers,
                static_cast<long long>(counted), sampled ? "yes" : "no");
    std::printf("exposition %.3f ms (%zu bytes), liveness body %.4f ms, ratio exposition/liveness %.1f\n", exposition,
                bytes, liveness, exposition / liveness);
    std::printf("query gauge round %.3f ms (off the scrape), COUNT(*) over task %.3f ms, ratio round/count %.1f\n",
                round, count, round / count);
    std::printf("1e6 counter bumps: counting on %.2f ms, off %.2f ms (%.1f ns a bump)\n", on, off, on * 1e6 / 1e6);
    std::printf("GET /metrics %.3f ms (status %d, %zu bytes), GET /health %.3f ms (status %d), ratio "
                "scrape/health %.1f\n",
                scrapeHttp, scrapeStatus, scrapeBytes, healthHttp, healthStatus, scrapeHttp / healthHttp);
    return sampled && scrapeStatus == 200 && healthStatus == 200 ? 0 : 1;
}
