// Liveness latency while an administrator's web TLS enable waits for its apply program. The real server (web TLS
// control configured, a certificate imported) is asked to enable HTTPS with an apply program that sleeps 5 s; while
// it sleeps, /health is called from 4 keep-alive connections. The reference is /health alone on the same server in
// the same run; medians over the rounds of p50 and p99 are printed with the p99 ratio (target <= 2): the program runs
// off the I/O threads and outside the request lock.
#include "support/login_support.h"
#include "support/temp_config.h"
#include "support/tls_material.h"

#include "bench_http_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int kConnections = 4;
constexpr int kRequests = 4000;  // per measurement, over all connections
// An odd number, so the median is a value really measured: index 3 / 2 = 1 of the sorted rounds.
constexpr int kRounds = 3;

// Replaces any earlier content. A short write counts as failure, and the file is closed when f
// goes out of scope.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Builds the raw request text. Content-Length is the byte size of the body, and the empty line
// ends the headers. For the login the token is empty, which leaves the Bearer value blank.
std::string post(const std::string& path, const std::string& body, const QString& token)
{
    return "POST " + path + " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " + token.toStdString() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sorts its own copy, so the caller's values keep their round order. The vector must not be empty;
// for an even count the upper middle value is returned.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    zulvas_test::LoginServer server;
    std::string failure;
    // The server's files must exist before the configuration can be edited below, and the edit
    // must be finished before start().
    if (!server.initialise(QStringLiteral("single"), &failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const QString d = server.process().workDir() + QStringLiteral("/webtls");
    QDir().mkpath(d);
    // exec replaces the shell with sleep, so the program is a single process that ends with status
    // 0 after five seconds.
    writeFile(d + QStringLiteral("/apply.sh"), "#!/bin/sh\nexec sleep 5\n");
    ::chmod(QFile::encodeName(d + QStringLiteral("/apply.sh")).constData(), 0755);
    // Reads the generated configuration and changes only the web entries, so everything else
    // initialise() wrote is kept.
    QFile configFile(server.configPath());
    configFile.open(QIODevice::ReadOnly);
    QJsonObject config = QJsonDocument::fromJson(configFile.readAll()).object();
    configFile.close();
    zulvas_test::setConfigValue(config, QStringLiteral("web.port"), 19443);
    // The timeout of 20 s is four times the program's sleep, so the apply ends by itself and not
    // by being cut off.
    zulvas_test::setConfigValue(config, QStringLiteral("web.tls"),
                                QJsonObject{{"statePath", d + QStringLiteral("/state.json")},
                                            {"certificatePath", d + QStringLiteral("/cert.pem")},
                                            {"privateKeyPath", d + QStringLiteral("/key.pem")},
                                            {"applyProgram", d + QStringLiteral("/apply.sh")},
                                            {"applyTimeoutMs", 20000}});
    writeFile(server.configPath(), QJsonDocument(config).toJson());
    if (!server.start(&failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const quint16 port = server.port();

    // This connection carries the login and the import one after the other; the enable request
    // later opens its own.
    benchhttp::Connection admin(port);
    const std::string login =
        R"({"username":"boot-admin","passwd":"Boot-pass1","corpId":")" + server.corpId().toStdString() + R"("})";
    if (admin.exchange(post("/api/public/v2/identity-session/sessions/login", login, QString())) != 200) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    // The token sits at data.token of the login response. Any missing step yields an empty object
    // or string, not an exception.
    const QString token = QJsonDocument::fromJson(QByteArray::fromStdString(admin.lastBody()))
                              .object()
                              .value("data")
                              .toObject()
                              .value("token")
                              .toString();
    const zulvas_test::TlsCert root = zulvas_test::makeTlsCert({QStringLiteral("Root"), {}, {}, true});
    const zulvas_test::TlsCert site =
        zulvas_test::makeTlsCert({QStringLiteral("www"), {}, {QStringLiteral("DNS:www.example")}}, &root);
    // Only the site's certificate and key are sent; the root is not part of the request.
    const QJsonObject identity{{"certificatePem", QString::fromUtf8(site.certPem)},
                               {"privateKeyPem", QString::fromUtf8(site.keyPem)}};
    // The import comes before the first enable and outside the measurements, so its cost is in
    // none of the figures.
    if (admin.exchange(post("/api/v2/admin/security/web-tls/import",
                            QJsonDocument(identity).toJson(QJsonDocument::Compact).toStdString(), token)) != 200) {
        std::fprintf(stderr, "import failed: %s\n", admin.lastBody().c_str());
        return 1;
    }

    // The result is dropped on purpose: costs of the first requests would otherwise count against
    // the first round's idle figures.
    benchhttp::measureHealthLatency(port, kConnections, kRequests);  // warm-up
    std::vector<double> aloneP50, aloneP99, busyP50, busyP99;
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The idle measurement is taken anew in each round, close in time to the busy one, so that
        // slow changes in machine load affect both.
        const benchhttp::Latency alone = benchhttp::measureHealthLatency(port, kConnections, kRequests);
        // Atomic because the enable thread sets it while this thread reads it. enableStatus can be
        // a plain int, as it is read only after join().
        std::atomic<bool> done{false};
        int enableStatus = 0;
        // The lambda refers to locals of this round, so the thread has to be joined before the
        // iteration ends. It needs a connection of its own because exchange() waits for the
        // response.
        std::thread enable([&] {
            benchhttp::Connection c(port);
            enableStatus = c.exchange(post("/api/v2/admin/security/web-tls/enable", "{}", token));
            done = true;
        });
        // Half a second of the five has passed when the measurement starts, which leaves it about
        // 4.5 s to finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the apply program is running by now
        const benchhttp::Latency busy = benchhttp::measureHealthLatency(port, kConnections, kRequests);
        // Must be read before join(), after which done is true in any case. False here means that
        // enable was still unanswered when the last /health call had returned.
        const bool measuredDuringApply = !done.load();
        enable.join();
        // The round is reported on stderr but its figures still enter the medians, so a run that
        // printed this line does not show the intended comparison.
        if (!measuredDuringApply || enableStatus != 200)
            std::fprintf(stderr, "round %d: the apply program ended before the measurement did (status %d)\n", round,
                         enableStatus);
        aloneP50.push_back(alone.p50);
        aloneP99.push_back(alone.p99);
        busyP50.push_back(busy.p50);
        busyP99.push_back(busy.p99);
        // Failures of both measurements are added up over the rounds; those of the warm-up are not
        // included.
        failures += alone.failures + busy.failures;
    }
    std::printf("/health, %d requests over %d connections per measurement, %d rounds (medians)\n", kRequests,
                kConnections, kRounds);
    std::printf("alone:                     p50 %8.1f us  p99 %8.1f us\n", median(aloneP50), median(aloneP99));
    std::printf("while the apply sleeps:    p50 %8.1f us  p99 %8.1f us\n", median(busyP50), median(busyP99));
    // This is the ratio of two medians, not the median of the rounds' ratios. With 200 us alone
    // and 300 us busy it prints 1.50. The exit status does not depend on it.
    std::printf("p99 ratio busy/alone: %.2f (target at most 2); failed requests: %d\n",
                median(busyP99) / median(aloneP99), failures);
    return 0;
}
