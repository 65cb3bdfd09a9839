// Downloads of an encrypted task file through the real front (the real zulvas-drogon with encryption on, the real
// nginx front site: auth sub-request, then the server decrypting the file from its cipher file as it sends it),
// against the same nginx serving the plain file from a static location, in the same run:
//
// 1. time to first byte of a whole-file GET (target <= 50 ms), median of 7;
// 2. one stream, the whole file (target >= 0.6 x static), alternating with the reference, median of 3 each;
// 3. 8 parallel streams, each one eighth of the file as a Range (target >= 0.8 x static aggregate), median of 3;
// 4. a 1 MiB Range in the middle of the file, request to last byte (target <= 20 ms), median of 9;
// 5. the server's peak RSS growth while 16 streams of 64 MiB ranges run at once (target < 64 MiB);
// 6. for information, the frame reader itself in this process (no HTTP) on one thread and on the default number:
//    the ceiling SM4-CBC and HMAC-SM3 set for the server's stream on this machine.
//
// The file is ZULVAS_BENCH_DOWNLOAD_MB MiB (default 1024) of random bytes; plain and cipher copies under the same
// temporary directory (same disk). Every streamed body is compared with the plain bytes it should be.
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_framed_range_reader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const QString kTaskId = QStringLiteral("T-BENCH");
const QString kFileId = QStringLiteral("F000001");

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One GET on a fresh connection. Counts the body bytes (and compares them with `expect` from `expectOffset` when
// given), notes when the first body byte came and when the last did.
struct Fetch {
    int status = 0;
    qint64 bytes = 0;
    double firstByte = -1;
    double total = -1;
    bool same = true;
};

Fetch fetch(quint16 port, const std::string& target, const std::string& headers, qint64 stopAfter = -1,
            const char* expect = nullptr, qint64 expectOffset = 0)
{
    Fetch f;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return f;
    }
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n" + headers + "\r\n";
    const auto start = Clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(fd);
        return f;
    }
    std::vector<char> buffer(1 << 20);
    std::string head;
    bool inBody = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        const char* body = buffer.data();
        ssize_t bodyBytes = n;
        if (!inBody) {
            head.append(buffer.data(), size_t(n));
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            inBody = true;
            f.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
            const size_t already = head.size() - (end + 4);
            body = buffer.data() + (n - ssize_t(already));
            bodyBytes = ssize_t(already);
        }
        if (bodyBytes > 0) {
            if (f.firstByte < 0)
                f.firstByte = secondsSince(start);
            if (expect && std::memcmp(body, expect + expectOffset + f.bytes, size_t(bodyBytes)) != 0)
                f.same = false;
            f.bytes += bodyBytes;
            if (stopAfter >= 0 && f.bytes >= stopAfter)
                break;
        }
    }
    f.total = secondsSince(start);
    ::close(fd);
    return f;
}

std::string rangeHeader(qint64 first, qint64 last)
{
    return "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
}

// `streams` parallel GETs, stream i taking [i * part, (i + 1) * part); MB/s of all bytes over the wall time.
double parallelMBps(quint16 port, const std::string& target, const std::string& headers, int streams, qint64 part,
                    const char* expect, bool* ok)
{
    std::vector<Fetch> results(static_cast<std::size_t>(streams), Fetch{});
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < streams; ++i) {
        threads.emplace_back([&, i] {
            const qint64 first = qint64(i) * part;
            results[size_t(i)] =
                fetch(port, target, headers + rangeHeader(first, first + part - 1), -1, expect, first);
        });
    }
    for (std::thread& t : threads)
        t.join();
    const double wall = secondsSince(start);
    qint64 bytes = 0;
    for (const Fetch& f : results) {
        bytes += f.bytes;
        if (f.status != 206 || f.bytes != part || !f.same)
            *ok = false;
    }
    return double(bytes) / wall / 1e6;
}

qint64 statusKiB(qint64 pid, const char* field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool writeRandomFile(const QString& path, qint64 size, QByteArray* whole)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    whole->resize(size);
    QRandomGenerator rng(12345);
    rng.fillRange(reinterpret_cast<quint32*>(whole->data()), size / 4);
    return f.write(*whole) == size;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes = qEnvironmentVariableIsSet("ZULVAS_BENCH_DOWNLOAD_MB")
                                 ? qEnvironmentVariableIntValue("ZULVAS_BENCH_DOWNLOAD_MB")
                                 : 1024;
    const qint64 size = megabytes << 20;

    zulvas_test::ServerProcess server;
    zulvas_test::NginxProcess nginx;
    if (!server.isValid() || !nginx.isValid()) {
        std::printf("no temporary folders\n");
        return 1;
    }
    const QString work = server.workDir();
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(server, [&](QJsonObject& c) {
        zulvas_test::setConfigValue(c, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(c, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(c, QStringLiteral("crypto.masterKeyPath"), work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(c, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
    });
    if (!init.failure.empty()) {
        std::printf("config: %s\n", init.failure.c_str());
        return 1;
    }
    VyrnConfig config;
    config.nodeId = init.nodeId;
    config.dataRoot = server.dataRoot();
    config.dbPath = init.dbPath;
    config.tenant.mode = QStringLiteral("single");
    config.tenant.corpId = init.corpId;
    config.crypto.enabled = true;
    config.crypto.bulkProvider = QStringLiteral("openssl");
    config.crypto.masterKeyPath = work + QStringLiteral("/keys/m.json");
    config.storage.controlStatePath = work + QStringLiteral("/state/bench-control.json");

    // The plain file for the reference, and its cipher copy where the task's file keeps it.
    const QString staticDir = server.dataRoot() + QStringLiteral("/static");
    QDir().mkpath(staticDir);
    const QString plainPath = staticDir + QStringLiteral("/plain.bin");
    QByteArray plain;
    if (!writeRandomFile(plainPath, size, &plain)) {
        std::printf("could not write %lld bytes\n", size);
        return 1;
    }
    QString token;
    VyrnCryptoFileMeta meta;
    QString cipher;
    {
        QString err;
        qint64 tenant = 0;
        qint64 alice = 0;
        {
            zulvas_test::TestSql conn(config.dbPath);
            zulvas_test::OrgSeeder seed(conn.db(), init.sessionPepper);
            tenant = seed.tenant(init.corpId);
            alice = seed.user(tenant, init.corpId, QStringLiteral("alice"));
            token = seed.tenantSession(alice, tenant, init.corpId);
            if (!seed.error().isEmpty()) {
                std::printf("seed: %s\n", qPrintable(seed.error()));
                return 1;
            }
        }
        VyrnDb handle(config);
        if (!handle.open(&err)) {
            std::printf("db: %s\n", qPrintable(err));
            return 1;
        }
        QSqlDatabase db = handle.database();
        const qint64 taskPk = zulvas_test::insertTestRow(
            db, QStringLiteral("task"),
            {{QStringLiteral("task_id"), kTaskId}, {QStringLiteral("corp_id"), init.corpId},
             {QStringLiteral("tenant_id"), tenant}, {QStringLiteral("local_node"), init.nodeId},
             {QStringLiteral("src_node"), init.nodeId}, {QStringLiteral("creator_user_id"), alice},
             {QStringLiteral("status"), QStringLiteral("F")}, {QStringLiteral("approval_status"), QStringLiteral("approved")},
             {QStringLiteral("created_at"), 1}, {QStringLiteral("updated_at"), 1}},
            &err);
        cipher = taskCipherPath(config, init.nodeId, tenantKey(tenant), kTaskId, kFileId);
        QDir().mkpath(QFileInfo(cipher).absolutePath());
        VyrnBulkCryptoProvider bulk;
        if (taskPk < 1 || !bulk.load(config.crypto, &err)) {
            std::printf("task: %s\n", qPrintable(err));
            return 1;
        }
        VyrnLocalKeyStore store(&bulk);
        VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
        const auto encryptStart = Clock::now();
        if (!crypto.encryptFile(plainPath, cipher, config.crypto.masterKeyPath, 4096, &meta, &err)) {
            std::printf("encrypt: %s\n", qPrintable(err));
            return 1;
        }
        std::printf("encrypted %lld MiB in %.1f s (set-up, not measured)\n", megabytes, secondsSince(encryptStart));
        const qint64 filePk = zulvas_test::insertTestRow(
            db, QStringLiteral("task_file"),
            {{QStringLiteral("task_pk"), taskPk}, {QStringLiteral("file_id"), kFileId},
             {QStringLiteral("name"), QStringLiteral("plain.bin")}, {QStringLiteral("size"), size},
             {QStringLiteral("sha256_server"), meta.plainSha256}, {QStringLiteral("chunk_size"), 67108864},
             {QStringLiteral("chunk_cnt"), int((size + 67108863) / 67108864)},
             {QStringLiteral("chunk_bitmap"), QByteArray(1, '\1')}, {QStringLiteral("stage"), QStringLiteral("E")},
             {QStringLiteral("status"), QStringLiteral("F")}, {QStringLiteral("created_at"), 1},
             {QStringLiteral("updated_at"), 1}},
            &err);
        const bool seeded =
            filePk > 0 &&
            zulvas_test::insertTestRow(
                db, QStringLiteral("task_file_crypto"),
                {{QStringLiteral("file_pk"), filePk}, {QStringLiteral("provider"), meta.provider},
                 {QStringLiteral("mode"), meta.mode}, {QStringLiteral("algorithm"), meta.algorithm},
                 {QStringLiteral("frame_size"), meta.frameSize}, {QStringLiteral("cipher_rel_path"), QStringLiteral("/cipher")},
                 {QStringLiteral("plain_sha256"), meta.plainSha256}, {QStringLiteral("cipher_sha256"), meta.cipherSha256},
                 {QStringLiteral("wrap_iv"), meta.wrapIv}, {QStringLiteral("wrapped_key"), meta.wrappedKey},
                 {QStringLiteral("wrapped_key_mac"), meta.wrappedKeyMac},
                 {QStringLiteral("local_wrap_node_id"), meta.localWrapNodeId}, {QStringLiteral("created_at"), 1},
                 {QStringLiteral("updated_at"), 1}},
                &err) > 0 &&
            VyrnContentLedgerService(config, db).registerTaskFileContent(taskPk, filePk, &err) &&
            zulvas_test::insertTestRow(
                db, QStringLiteral("antivirus_scan_record"),
                {{QStringLiteral("corp_id"), init.corpId}, {QStringLiteral("tenant_id"), tenant},
                 {QStringLiteral("target_type"), QStringLiteral("task_file")},
                 {QStringLiteral("target_id"), QString::number(filePk)}, {QStringLiteral("task_pk"), taskPk},
                 {QStringLiteral("file_pk"), filePk}, {QStringLiteral("file_size"), size},
                 {QStringLiteral("sha256"), QString()}, {QStringLiteral("status"), QStringLiteral("clean")},
                 {QStringLiteral("engine_version"), QStringLiteral("e1")},
                 {QStringLiteral("signature_version"), QStringLiteral("s1")},
                 {QStringLiteral("signature_db_updated_at"), 1}, {QStringLiteral("scan_started_at"), 1},
                 {QStringLiteral("scan_finished_at"), 1}, {QStringLiteral("updated_at"), 1}},
                &err) > 0;
        if (!seeded) {
            std::printf("file: %s\n", qPrintable(err));
            return 1;
        }
    }
    VyrnDb::releaseThreadConnections(config.dbPath);

    std::string failure;
    if (!zulvas_test::startListening(server, init.configPath, &failure)) {
        std::printf("server: %s\n", failure.c_str());
        return 1;
    }
    // One nginx: the front site, and a second server block serving the plain file itself (the reference).
    const quint16 staticPort = zulvas_test::pickFreePort();
    zulvas_test::FrontProxySite site;
    site.listenPort = nginx.port();
    site.serverPort = server.port();
    site.dataRoot = server.dataRoot();
    site.errorBridge = true;
    const QString body = zulvas_test::zulvasFrontProxySite(site) +
                         QStringLiteral("    server {\n        listen 127.0.0.1:%1;\n"
                                        "        location /static/ { alias %2/; }\n    }\n")
                             .arg(staticPort)
                             .arg(staticDir);
    QString err;
    if (!nginx.start(body, &err)) {
        std::printf("nginx: %s\n", qPrintable(err));
        return 1;
    }

    const std::string bearer = "Authorization: Bearer " + token.toStdString() + "\r\n";
    const std::string encrypted =
        "/file-channel/v1/task-download/" + init.corpId.toStdString() + "/" + kTaskId.toStdString() + "/" +
        kFileId.toStdString();
    const std::string reference = "/static/plain.bin";
    const char* expect = plain.constData();
    bool ok = true;
    std::printf("file: %lld MiB; load average at the start: ", megabytes);
    {
        QFile load(QStringLiteral("/proc/loadavg"));
        if (load.open(QIODevice::ReadOnly))
            std::printf("%s", load.readAll().constData());
    }
    // Warm both roads (the page cache holds both copies from here on).
    fetch(nginx.port(), encrypted, bearer);
    fetch(staticPort, reference, {});

    // 1. Time to first byte.
    std::vector<double> ttfb;
    std::vector<double> ttfbRef;
    for (int i = 0; i < 7; ++i) {
        const Fetch f = fetch(nginx.port(), encrypted, bearer, 1);
        const Fetch r = fetch(staticPort, reference, {}, 1);
        if (f.status != 200 || r.status != 200)
            ok = false;
        ttfb.push_back(f.firstByte * 1e3);
        ttfbRef.push_back(r.firstByte * 1e3);
    }
    std::printf("time to first byte: %.1f ms (static nginx %.1f ms; target <= 50 ms)\n", median(ttfb),
                median(ttfbRef));

    // 2. One stream, the whole file.
    std::vector<double> one;
    std::vector<double> oneRef;
    for (int i = 0; i < 3; ++i) {
        const Fetch r = fetch(staticPort, reference, {}, -1, expect);
        const Fetch f = fetch(nginx.port(), encrypted, bearer, -1, expect);
        if (f.status != 200 || f.bytes != size || !f.same || r.bytes != size || !r.same)
            ok = false;
        oneRef.push_back(double(r.bytes) / r.total / 1e6);
        one.push_back(double(f.bytes) / f.total / 1e6);
        std::printf("  one stream run %d: encrypted %.0f MB/s, static %.0f MB/s\n", i + 1, one.back(), oneRef.back());
    }
    std::printf("one stream: %.0f MB/s, static nginx %.0f MB/s, ratio %.2f (target >= 0.6)\n", median(one),
                median(oneRef), median(one) / median(oneRef));

    // 3. Eight parallel streams, one eighth each.
    std::vector<double> eight;
    std::vector<double> eightRef;
    for (int i = 0; i < 3; ++i) {
        eightRef.push_back(parallelMBps(staticPort, reference, {}, 8, size / 8, expect, &ok));
        eight.push_back(parallelMBps(nginx.port(), encrypted, bearer, 8, size / 8, expect, &ok));
        std::printf("  8 streams run %d: encrypted %.0f MB/s, static %.0f MB/s\n", i + 1, eight.back(),
                    eightRef.back());
    }
    std::printf("8 streams aggregate: %.0f MB/s, static nginx %.0f MB/s, ratio %.2f (target >= 0.8)\n", median(eight),
                median(eightRef), median(eight) / median(eightRef));

    // 4. A 1 MiB range in the middle.
    std::vector<double> range;
    std::vector<double> rangeRef;
    const qint64 middle = (size / 2) - (1 << 19) + 1000;
    for (int i = 0; i < 9; ++i) {
        const std::string header = rangeHeader(middle, middle + (1 << 20) - 1);
        const Fetch f = fetch(nginx.port(), encrypted, bearer + header, -1, expect, middle);
        const Fetch r = fetch(staticPort, reference, header, -1, expect, middle);
        if (f.status != 206 || f.bytes != (1 << 20) || !f.same || r.status != 206)
            ok = false;
        range.push_back(f.total * 1e3);
        rangeRef.push_back(r.total * 1e3);
    }
    std::printf("1 MiB range in the middle: %.1f ms (static nginx %.1f ms; target <= 20 ms)\n", median(range),
                median(rangeRef));

    // 5. The server's peak RSS under 16 parallel streams.
    const qint64 pid = server.processId();
    const qint64 rssBefore = statusKiB(pid, "VmRSS:");
    const qint64 peakBefore = statusKiB(pid, "VmHWM:");
    const qint64 part = std::min<qint64>(size / 16, 64ll << 20);
    std::atomic<bool> sampling{true};
    std::atomic<qint64> peakSeen{rssBefore};
    std::thread sampler([&] {
        while (sampling.load()) {
            const qint64 now = statusKiB(pid, "VmRSS:");
            if (now > peakSeen.load())
                peakSeen.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const double sixteen = parallelMBps(nginx.port(), encrypted, bearer, 16, part, expect, &ok);
    sampling.store(false);
    sampler.join();
    const qint64 peakAfter = statusKiB(pid, "VmHWM:");
    std::printf("16 streams of %lld MiB: %.0f MB/s; server RSS %lld KiB before, highest sampled %lld KiB "
                "(growth %.1f MiB), peak RSS %lld -> %lld KiB (target growth < 64 MiB)\n",
                part >> 20, sixteen, rssBefore, peakSeen.load(), double(peakSeen.load() - rssBefore) / 1024.0,
                peakBefore, peakAfter);
    // 6. The frame reader in this process: 256 MiB (at most the file) from the page cache.
    {
        VyrnBulkCryptoProvider bulk;
        SecureBytes key;
        QString keyErr;
        VyrnFramedLayout layout;
        const qint64 length = std::min<qint64>(size, 256ll << 20);
        if (bulk.load(config.crypto, &keyErr) && framedLayoutFor(size, meta.frameSize, &layout)) {
            VyrnLocalKeyStore store(&bulk);
            VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
            if (crypto.unwrapFileKey(config.crypto.masterKeyPath, meta, &key, &keyErr)) {
                for (const int threads : {1, 0}) {
                    setFramedReaderThreads(threads);
                    VyrnFramedRangeReader reader(config.crypto, key, cipher, layout, 0, length);
                    std::vector<char> buffer(65536);
                    qint64 got = 0;
                    const auto start = Clock::now();
                    if (reader.open(&keyErr)) {
                        for (std::size_t n; (n = reader.read(buffer.data(), buffer.size())) > 0;)
                            got += qint64(n);
                    }
                    const double mbps = double(got) / secondsSince(start) / 1e6;
                    if (got != length)
                        ok = false;
                    std::printf("frame reader in process, %s: %.0f MB/s\n",
                                threads == 1 ? "1 thread" : "default threads (the cores, at most 16)", mbps);
                }
                setFramedReaderThreads(0);
            }
        }
        if (!keyErr.isEmpty())
            std::printf("frame reader in process: %s\n", qPrintable(keyErr));
    }
    {
        QFile load(QStringLiteral("/proc/loadavg"));
        if (load.open(QIODevice::ReadOnly))
            std::printf("load average at the end: %s", load.readAll().constData());
    }
    std::printf("%s\n", ok ? "every body was the plain file's bytes" : "SOME ANSWER WAS WRONG OR INCOMPLETE");
    nginx.stop();
    server.stop();
    return ok ? 0 : 2;
}
