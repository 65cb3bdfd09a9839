// A 64 MiB chunk PUT through nginx with the auth sub-request to the server (the chunk stored by nginx at the
// granted path) against the same PUT to a location of the same nginx without the sub-request, on the same disk
// and in the same run, alternating, with curl as the client. Prints the median throughput of each and
// ratio = with the sub-request / without (higher is better; target >= 0.95).
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 kChunk = 64ll << 20;

// Seconds curl took for the PUT, or -1 when the answer was not `expected`.
double curlPut(const QString& url, const QString& file, const QStringList& headers, int expected)
{
    QStringList args = {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                        QStringLiteral("%{http_code} %{time_total}"), QStringLiteral("-H"), QStringLiteral("Expect:"),
                        QStringLiteral("-T"), file};
    for (const QString& h : headers)
        args << QStringLiteral("-H") << h;
    args << url;
    QProcess curl;
    curl.start(QStringLiteral("curl"), args);
    curl.waitForFinished(120000);
    const QStringList out = QString::fromUtf8(curl.readAllStandardOutput()).split(QLatin1Char(' '));
    if (out.size() != 2 || out[0].toInt() != expected) {
        std::fprintf(stderr, "bench_proxy_upload: %s answered %s\n", qUtf8Printable(url), qUtf8Printable(out.join(' ')));
        return -1;
    }
    return out[1].toDouble();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    if (zulvas_test::nginxBinary().isEmpty() || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "bench_proxy_upload: nginx and curl are needed\n");
        return 1;
    }
    zulvas_test::ServerProcess server;
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(server, [](QJsonObject& c) {
        zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunk);
    });
    if (!init.failure.empty()) {
        std::fprintf(stderr, "bench_proxy_upload: %s\n", init.failure.c_str());
        return 1;
    }
    QString token;
    qint64 tenant = 0;
    {
        zulvas_test::TestSql conn(init.dbPath);
        zulvas_test::OrgSeeder seed(conn.db(), init.sessionPepper);
        tenant = seed.tenant(init.corpId);
        const qint64 alice = seed.user(tenant, init.corpId, QStringLiteral("alice"));
        token = seed.tenantSession(alice, tenant, init.corpId);
        seed.exec(QStringLiteral("INSERT INTO task(tenant_id, corp_id, task_id, display_no, src_node, local_node, "
                                 "dst_node, creator_user_id, src_user, status, created_at, updated_at) VALUES(?, ?, "
                                 "'T-BENCH', 'D-1', 'node-test', 'node-test', 'node-test', ?, 'alice', 'W', 1, 1)"),
                  {tenant, init.corpId, alice});
        seed.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                 "chunk_bitmap, stage, status, created_at, updated_at) SELECT id, 'F000001', 'a.bin', "
                                 "?, ?, 1, x'00', 'U', 'W', 1, 1 FROM task WHERE task_id='T-BENCH'"),
                  {kChunk, kChunk});
        if (!seed.error().isEmpty()) {
            std::fprintf(stderr, "bench_proxy_upload: seeding failed: %s\n", qUtf8Printable(seed.error()));
            return 1;
        }
    }
    if (!server.start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--port"), QString::number(server.port())}) ||
        !server.waitForListening()) {
        std::fprintf(stderr, "bench_proxy_upload: server did not start: %s\n", server.stop().err.constData());
        return 1;
    }
    zulvas_test::NginxProcess nginx;
    zulvas_test::FrontProxySite site;
    site.listenPort = nginx.port();
    site.serverPort = server.port();
    site.dataRoot = server.dataRoot();
    site.referencePutLocation = true;
    QString err;
    if (!nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) {
        std::fprintf(stderr, "bench_proxy_upload: %s\n", qUtf8Printable(err));
        return 1;
    }

    const QString payload = nginx.prefix() + QStringLiteral("/chunk.bin");
    {
        QFile f(payload);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 131) >> 3);
        for (qint64 written = 0; written < kChunk; written += block.size())
            f.write(block);
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(nginx.port());
    const QString gated = base + QStringLiteral("/file-channel/v1/task-upload/%1/T-BENCH/F000001/chunk/000000").arg(init.corpId);
    const QString plain = base + QStringLiteral("/reference-put/chunk.bin");
    const QStringList auth = {QStringLiteral("Authorization: Bearer %1").arg(token)};
    const QString storedChunk = server.dataRoot() +
                                QStringLiteral("/task/node-test/tenant-%1/T-BENCH/F000001/chunk/000000").arg(tenant);

    std::vector<double> withGate, without;
    for (int i = 0; i < rounds; ++i) {
        // nginx answers 201 for a new file and 204 for a replaced one.
        const double g = curlPut(gated, payload, auth, i == 0 ? 201 : 204);
        const double p = curlPut(plain, payload, {}, i == 0 ? 201 : 204);
        if (g <= 0 || p <= 0) {
            std::fprintf(stderr, "%s\n", nginx.errorLog().right(2000).constData());
            return 1;
        }
        withGate.push_back(g);
        without.push_back(p);
    }
    if (QFileInfo(storedChunk).size() != kChunk) {
        std::fprintf(stderr, "bench_proxy_upload: the chunk was not stored at the granted path\n");
        return 1;
    }
    const double mib = double(kChunk) / (1 << 20);
    const double gatedRate = mib / median(withGate);
    const double plainRate = mib / median(without);
    std::printf("PUT 64 MiB with the auth sub-request:    %8.1f MiB/s (median of %d)\n", gatedRate, rounds);
    std::printf("PUT 64 MiB without it (same nginx, disk): %8.1f MiB/s (median of %d)\n", plainRate, rounds);
    std::printf("ratio = with / without = %.3f  (target >= 0.95)\n", gatedRate / plainRate);
    nginx.stop();
    server.stop();
    return 0;
}
