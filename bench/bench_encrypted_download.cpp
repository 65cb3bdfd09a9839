// Downloads of an encrypted task file through the real front (the real zulvas-drogon with encryption on, the real
// nginx front site: auth sub-request, then the server decrypting the file from its cipher file as it sends it),
// against references run in the same process, in alternation, ZULVAS_BENCH_RUNS rounds (default 5), medians:
//
// 1. time to first byte of a whole-file GET (target <= 50 ms), median of 7;
// 2. one stream, the whole file, against `sftp` of the plain file (OpenSSH, aes128-gcm, loopback, from an sshd this
//    program starts with keys of its own; target >= 1.5) and against the same nginx proxying the plain file with
//    the encrypted stream location's buffer settings (target >= 0.5); static nginx for information;
// 3. the machine's limit: HMAC-SM3 and SM4-CBC of the frames in memory on every core straight on libgcrypt (keyed
//    contexts, no copies), beside the same frames through VyrnBulkCryptoProvider, against the frame reader in this
//    process on one range (target >= 0.8) and against 8 parallel streams, each one eighth of the file as a Range
//    (target >= 0.8);
// 4. a 1 MiB Range in the middle of the file, request to last byte (target <= 20 ms), median of 9;
// 5. the server's peak RSS growth while 16 streams of 64 MiB ranges run at once, then 16 whole-file downloads
//    (target < 64 MiB).
//
// The file is ZULVAS_BENCH_DOWNLOAD_MB MiB (default 1024) of random bytes; plain and cipher copies under the same
// temporary directory (same disk). Every streamed body is compared with the plain bytes it should be.
#include "bench_encrypted_task.h"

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
#include "crypto/vyrn_vector_crypto.h"
#include "crypto/vyrn_yvok_file.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_framed_range_reader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <gcrypt.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench_encrypted;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `streams` parallel GETs, stream i taking [i * part, (i + 1) * part) as a Range, or with `whole` each the whole
// file of `part` bytes; MB/s of all bytes over the wall time, and in *spread (when given) the slowest and the
// fastest stream's own MB/s: the slowest sets the wall time.
double parallelMBps(quint16 port, const std::string& target, const std::string& headers, int streams, qint64 part,
                    const char* expect, bool* ok, bool whole = false, std::pair<double, double>* spread = nullptr)
{
    std::vector<Fetch> results(static_cast<std::size_t>(streams), Fetch{});
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < streams; ++i) {
        threads.emplace_back([&, i] {
            const qint64 first = whole ? 0 : qint64(i) * part;
            results[size_t(i)] =
                fetch(port, target, whole ? headers : headers + rangeHeader(first, first + part - 1), -1, expect,
                      first);
        });
    }
    for (std::thread& t : threads)
        t.join();
    const double wall = secondsSince(start);
    qint64 bytes = 0;
    if (spread)
        *spread = {1e300, 0};
    for (const Fetch& f : results) {
        bytes += f.bytes;
        if (spread && f.total > 0) {
            const double own = double(f.bytes) / f.total / 1e6;
            *spread = {std::min(spread->first, own), std::max(spread->second, own)};
        }
        if (f.status != (whole ? 200 : 206) || f.bytes != part || !f.same)
            *ok = false;
    }
    return double(bytes) / wall / 1e6;
}

// /proc/loadavg, whole or its first `fields` figures.
std::string loadAverage(int fields = 3)
{
    QFile load(QStringLiteral("/proc/loadavg"));
    if (!load.open(QIODevice::ReadOnly))
        return "?\n";
    const QByteArray text = load.readAll();
    if (fields >= 3)
        return text.toStdString();
    return text.split(' ').mid(0, fields).join(' ').toStdString();
}

// The buffer lines of the rendered front's encrypted stream location, as they stand there.
QString streamLocationBuffers(const QString& site)
{
    const qsizetype start = site.indexOf(QStringLiteral("location @zulvas_download_stream {"));
    const QString block = site.mid(start, site.indexOf(QStringLiteral("\n        }"), start) - start);
    QString lines;
    for (const QString& line : block.split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("proxy_buffer")) || t.startsWith(QLatin1String("proxy_busy_buffers_size")) ||
            t.startsWith(QLatin1String("proxy_max_temp_file_size")))
            lines += QStringLiteral("            ") + t + QLatin1Char('\n');
    }
    return lines;
}

// The same frames through VyrnBulkCryptoProvider the way the frame reader calls it (the MAC over the pieces, the
// decryption into a buffer of the caller's), each thread with its own provider: what the provider leaves of the
// library's figure. 0 on a failure.
double providerMBps(const CryptoConfig& crypto, const QByteArray& file, int frameSize, qint64 fullFrame,
                    const QByteArray& encKey, const QByteArray& macKey, int threads)
{
    const qint64 magic = yvokMagic().size();
    const qint64 frameCount = (file.size() - magic) / fullFrame;
    const qsizetype bodyLength = qsizetype(fullFrame - kYvokFrameHeaderSize);
    std::atomic<bool> good{true};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            VyrnBulkCryptoProvider bulk;
            QString err;
            if (!bulk.load(crypto, &err)) {
                good = false;
                return;
            }
            std::vector<char> out(static_cast<std::size_t>(bodyLength));
            unsigned char mac[32];
            const qint64 from = frameCount * t / threads;
            const qint64 to = frameCount * (t + 1) / threads;
            for (qint64 i = from; i < to; ++i) {
                const char* frame = file.constData() + magic + i * fullFrame;
                const char* iv = frame + 12;
                const char* stored = iv + 16;
                const char* body = stored + 32;
                qsizetype opened = 0;
                if (!bulk.sm3HmacOf({QByteArrayView(yvokMagic()), QByteArrayView(frame, 12), QByteArrayView(iv, 16),
                                     QByteArrayView(body, bodyLength)},
                                    macKey, mac, &err) ||
                    std::memcmp(mac, stored, 32) != 0 ||
                    !bulk.sm4CbcDecryptInto(QByteArrayView(body, bodyLength), encKey, QByteArrayView(iv, 16),
                                            out.data(), bodyLength, &opened, &err) ||
                    opened != frameSize) {
                    good = false;
                    return;
                }
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    const double seconds = secondsSince(start);
    return good ? double(frameCount) * frameSize / seconds / 1e6 : 0;
}

// sftp (OpenSSH, aes128-gcm) over loopback from an sshd of our own: its own host key, user key and port in a
// folder of ours, root allowed, no PAM. Needs root (sshd's privilege separation) and openssh-server.
class SftpReference {
public:
    ~SftpReference() { stop(); }

    bool start(const QString& dir, QString* err)
    {
        dir_ = dir;
        QDir().mkpath(dir);
        QDir().mkpath(QStringLiteral("/run/sshd"));
        for (const char* name : {"host_key", "user_key"}) {
            const QString path = dir + QLatin1Char('/') + QLatin1String(name);
            if (QProcess::execute(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"),
                                                                 QStringLiteral("ed25519"), QStringLiteral("-N"),
                                                                 QString(), QStringLiteral("-f"), path}) != 0) {
                *err = QStringLiteral("ssh-keygen failed");
                return false;
            }
        }
        QFile::copy(dir + QStringLiteral("/user_key.pub"), dir + QStringLiteral("/authorized_keys"));
        port_ = zulvas_test::pickFreePort();
        sshd_.setProcessChannelMode(QProcess::MergedChannels);
        sshd_.setStandardOutputFile(dir + QStringLiteral("/sshd.log"));
        sshd_.start(QStringLiteral("/usr/sbin/sshd"),
                    {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), QStringLiteral("/dev/null"),
                     QStringLiteral("-p"), QString::number(port_), QStringLiteral("-h"),
                     dir + QStringLiteral("/host_key"), QStringLiteral("-o"),
                     QStringLiteral("ListenAddress=127.0.0.1"), QStringLiteral("-o"),
                     QStringLiteral("PermitRootLogin=yes"), QStringLiteral("-o"),
                     QStringLiteral("AuthorizedKeysFile=%1/authorized_keys").arg(dir), QStringLiteral("-o"),
                     QStringLiteral("StrictModes=no"), QStringLiteral("-o"), QStringLiteral("UsePAM=no"),
                     QStringLiteral("-o"), QStringLiteral("PidFile=%1/sshd.pid").arg(dir), QStringLiteral("-o"),
                     QStringLiteral("Subsystem=sftp internal-sftp")});
        if (!sshd_.waitForStarted(5000)) {
            *err = QStringLiteral("sshd did not start");
            return false;
        }
        QFile batch(dir + QStringLiteral("/ping"));
        batch.open(QIODevice::WriteOnly);
        batch.write("pwd\n");
        batch.close();
        for (int i = 0; i < 50; ++i) {
            QThread::msleep(100);
            if (runSftp(QStringLiteral("/ping")) == 0)
                return true;
        }
        *err = QStringLiteral("sftp could not log in (%1/sshd.log)").arg(dir);
        return false;
    }

    // MB/s of one `get` of the file into /dev/null, the login included; 0 on a failure.
    double getMBps(const QString& path, qint64 size)
    {
        QFile batch(dir_ + QStringLiteral("/get"));
        batch.open(QIODevice::WriteOnly | QIODevice::Truncate);
        batch.write(QStringLiteral("get %1 /dev/null\n").arg(path).toUtf8());
        batch.close();
        const auto start = Clock::now();
        if (runSftp(QStringLiteral("/get")) != 0)
            return 0;
        return double(size) / secondsSince(start) / 1e6;
    }

    void stop()
    {
        if (sshd_.state() != QProcess::NotRunning) {
            sshd_.terminate();
            sshd_.waitForFinished(5000);
        }
    }

private:
    int runSftp(const QString& batchName)
    {
        QProcess sftp;
        sftp.setProcessChannelMode(QProcess::MergedChannels);
        sftp.start(QStringLiteral("sftp"),
                   {QStringLiteral("-q"), QStringLiteral("-b"), dir_ + batchName, QStringLiteral("-i"),
                    dir_ + QStringLiteral("/user_key"), QStringLiteral("-o"),
                    QStringLiteral("Ciphers=aes128-gcm@openssh.com"), QStringLiteral("-o"),
                    QStringLiteral("StrictHostKeyChecking=no"), QStringLiteral("-o"),
                    QStringLiteral("UserKnownHostsFile=/dev/null"), QStringLiteral("-o"),
                    QStringLiteral("BatchMode=yes"), QStringLiteral("-P"), QString::number(port_),
                    QStringLiteral("root@127.0.0.1")});
        if (!sftp.waitForFinished(600000) || sftp.exitStatus() != QProcess::NormalExit)
            return -1;
        return sftp.exitCode();
    }

    QString dir_;
    quint16 port_ = 0;
    QProcess sshd_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes = qEnvironmentVariableIsSet("ZULVAS_BENCH_DOWNLOAD_MB")
                                 ? qEnvironmentVariableIntValue("ZULVAS_BENCH_DOWNLOAD_MB")
                                 : 1024;
    const qint64 size = megabytes << 20;

    // The server, its configuration, the user and the encrypted task file, as the range load bench seeds them.
    EncryptedTask task;
    zulvas_test::NginxProcess nginx;
    if (!nginx.isValid()) {
        std::printf("no temporary folders\n");
        return 1;
    }
    std::string seedFailure;
    if (!seedEncryptedTask(&task, size, &seedFailure)) {
        std::printf("%s\n", seedFailure.c_str());
        return 1;
    }
    zulvas_test::ServerProcess& server = task.server;
    const zulvas_test::InitializedConfig& init = task.init;
    VyrnConfig& config = task.config;
    const QString& work = task.work;
    const QString& staticDir = task.staticDir;
    const QString& plainPath = task.plainPath;
    const QByteArray& plain = task.plain;
    const QString& token = task.token;
    const VyrnCryptoFileMeta& meta = task.meta;
    const QString& cipher = task.cipher;

    std::string failure;
    if (!zulvas_test::startListening(server, init.configPath, &failure)) {
        std::printf("server: %s\n", failure.c_str());
        return 1;
    }
    // One nginx: the front site; a server block serving the plain file itself; and one proxying that block with
    // the buffer settings of the front's encrypted stream location (the hop without the decryption).
    const quint16 staticPort = zulvas_test::pickFreePort();
    const quint16 plainProxyPort = zulvas_test::pickFreePort();
    zulvas_test::FrontProxySite site;
    site.listenPort = nginx.port();
    site.serverPort = server.port();
    site.dataRoot = server.dataRoot();
    site.errorBridge = true;
    const QString front = zulvas_test::zulvasFrontProxySite(site);
    const QString streamBuffers = streamLocationBuffers(front);
    std::printf("stream location buffers: %s\n", qPrintable(streamBuffers.simplified()));
    const QString body = front +
                         QStringLiteral("    server {\n        listen 127.0.0.1:%1;\n"
                                        "        location /static/ { alias %2/; }\n    }\n"
                                        "    server {\n        listen 127.0.0.1:%3;\n"
                                        "        location /static/ {\n            proxy_http_version 1.1;\n"
                                        "            proxy_set_header Connection \"\";\n%4"
                                        "            proxy_pass http://127.0.0.1:%1;\n        }\n    }\n")
                             .arg(staticPort)
                             .arg(staticDir)
                             .arg(plainProxyPort)
                             .arg(streamBuffers);
    QString err;
    if (!nginx.start(body, &err)) {
        std::printf("nginx: %s\n", qPrintable(err));
        return 1;
    }
    SftpReference sftp;
    QString sftpErr;
    const bool haveSftp = sftp.start(work + QStringLiteral("/ssh"), &sftpErr);
    if (!haveSftp)
        std::printf("sftp reference: %s\n", qPrintable(sftpErr));

    const std::string bearer = "Authorization: Bearer " + token.toStdString() + "\r\n";
    const std::string encrypted =
        "/file-channel/v1/task-download/" + init.corpId.toStdString() + "/" + kTaskId.toStdString() + "/" +
        kFileId.toStdString();
    const std::string reference = "/static/plain.bin";
    const char* expect = plain.constData();
    const int runs = qEnvironmentVariableIsSet("ZULVAS_BENCH_RUNS")
                         ? std::max(1, qEnvironmentVariableIntValue("ZULVAS_BENCH_RUNS"))
                         : 5;
    // Only the machine's limit and the eight streams in each round (for profiling the streams): the other figures
    // are then not printed.
    const bool eightOnly = qEnvironmentVariableIntValue("ZULVAS_BENCH_EIGHT_ONLY") > 0;
    bool ok = true;
    std::printf("file: %lld MiB, %d runs; load average at the start: %s", megabytes, runs,
                loadAverage().c_str());
    // Warm every road (the page cache holds both copies from here on).
    fetch(nginx.port(), encrypted, bearer);
    fetch(staticPort, reference, {});
    fetch(plainProxyPort, reference, {});

    // The frames of the first 256 MiB (at most the file) in memory, and the content key, for the in-process figures.
    const qint64 inProcess = std::min<qint64>(size, 256ll << 20);
    VyrnFramedLayout layout;
    SecureBytes key;
    QByteArray frames;
    {
        VyrnBulkCryptoProvider bulk;
        QString keyErr;
        VyrnLocalKeyStore store(&bulk);
        VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
        QFile c(cipher);
        if (!bulk.load(config.crypto, &keyErr) || !framedLayoutFor(size, meta.frameSize, &layout) ||
            !crypto.unwrapFileKey(config.crypto.masterKeyPath, meta, &key, &keyErr) ||
            !c.open(QIODevice::ReadOnly)) {
            std::printf("in-process figures: %s\n", qPrintable(keyErr));
            return 1;
        }
        frames = c.read(yvokMagic().size() + (inProcess / meta.frameSize) * layout.fullFrameBytes);
    }
    const QByteArray encKey = key.bytes().left(16);
    const QByteArray macKey = key.bytes().mid(16, 32);
    const int cores = std::max(1, int(std::thread::hardware_concurrency()));
    auto machineLimit = [&](int threads) {
        const double mbps = libraryLimitMBps(frames, meta.frameSize, layout.fullFrameBytes, encKey, macKey, threads);
        if (mbps <= 0)
            ok = false;
        return mbps;
    };
    auto providerLimit = [&](int threads) {
        const double mbps =
            providerMBps(config.crypto, frames, meta.frameSize, layout.fullFrameBytes, encKey, macKey, threads);
        if (mbps <= 0)
            ok = false;
        return mbps;
    };
    auto readerMBps = [&] {
        VyrnFramedRangeReader reader(config.crypto, key, cipher, layout, 0, inProcess);
        std::vector<char> buffer(1 << 20);
        qint64 got = 0;
        QString readErr;
        const auto start = Clock::now();
        if (reader.open(&readErr)) {
            for (std::size_t n; (n = reader.read(buffer.data(), buffer.size())) > 0;)
                got += qint64(n);
        }
        const double mbps = double(got) / secondsSince(start) / 1e6;
        if (got != inProcess || reader.failed())
            ok = false;
        return mbps;
    };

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

    // 2. Rounds, each road in turn: sftp of the plain file, one encrypted stream of the whole file, nginx proxying
    // the plain file with the stream location's buffers, nginx serving it itself; the same library's decrypt and
    // verify on all cores (the machine's limit) and the frame reader in this process; eight encrypted streams.
    std::vector<double> one, viaSftp, plainProxy, oneStatic, limit, limitOne, provider, reader, eight;
    std::vector<double> serverCores, nginxCores, clientCores;
    const qint64 serverPid = server.processId();
    // The processor time of a MB: the server's over the eight streams, the library's over the limit's run (this
    // process, nothing else of it running then).
    std::vector<double> serverCpuPerMB, libraryCpuPerMB;
    std::vector<double> serverKernelShare;  // of the server's processor time, the kernel's
    auto timedLimit = [&] {
        const double before = ownProcessorSeconds();
        const double mbps = machineLimit(cores);
        const double seconds = ownProcessorSeconds() - before;
        libraryCpuPerMB.push_back(mbps > 0 ? seconds * 1e3 / (double(inProcess) / 1e6) : 0);
        return mbps;
    };
    // Eight encrypted streams, each an eighth of the file as a Range, with the processor time the server, nginx
    // and the clients (this process) spent meanwhile.
    auto eightStreams = [&](std::pair<double, double>* spread) {
        const double serverBefore = processorSeconds(serverPid);
        const double kernelBefore = processorSeconds(serverPid, false, true);
        const double nginxBefore = processorSeconds(nginx.masterPid(), true);
        const double clientBefore = ownProcessorSeconds();
        const auto start = Clock::now();
        eight.push_back(parallelMBps(nginx.port(), encrypted, bearer, 8, size / 8, expect, &ok, false, spread));
        const double wall = secondsSince(start);
        const double serverSeconds = processorSeconds(serverPid) - serverBefore;
        serverCpuPerMB.push_back(serverSeconds * 1e3 / (double(size) / 1e6));
        serverKernelShare.push_back(serverSeconds > 0
                                        ? (processorSeconds(serverPid, false, true) - kernelBefore) / serverSeconds
                                        : 0);
        serverCores.push_back(serverSeconds / wall);
        nginxCores.push_back((processorSeconds(nginx.masterPid(), true) - nginxBefore) / wall);
        clientCores.push_back((ownProcessorSeconds() - clientBefore) / wall);
    };
    for (int i = 0; i < runs && eightOnly; ++i) {
        limit.push_back(timedLimit());
        std::pair<double, double> spread;
        eightStreams(&spread);
        std::printf("  run %d (load %s): limit %.0f; 8 streams %.0f MB/s (each %.0f-%.0f), ratio %.3f; cores: server "
                    "%.2f, nginx %.2f, clients %.2f; processor ms a MB: server %.3f (kernel %.0f %%), library "
                    "%.3f\n",
                    i + 1, loadAverage(1).c_str(), limit.back(), eight.back(), spread.first, spread.second,
                    eight.back() / limit.back(), serverCores.back(), nginxCores.back(), clientCores.back(),
                    serverCpuPerMB.back(), serverKernelShare.back() * 100, libraryCpuPerMB.back());
    }
    for (int i = 0; i < runs && !eightOnly; ++i) {
        if (haveSftp) {
            const double mbps = sftp.getMBps(plainPath, size);
            if (mbps <= 0)
                ok = false;
            viaSftp.push_back(mbps);
        }
        const Fetch f = fetch(nginx.port(), encrypted, bearer, -1, expect);
        const Fetch p = fetch(plainProxyPort, reference, {}, -1, expect);
        const Fetch r = fetch(staticPort, reference, {}, -1, expect);
        if (f.status != 200 || f.bytes != size || !f.same || p.bytes != size || !p.same || r.bytes != size ||
            !r.same)
            ok = false;
        one.push_back(double(f.bytes) / f.total / 1e6);
        plainProxy.push_back(double(p.bytes) / p.total / 1e6);
        oneStatic.push_back(double(r.bytes) / r.total / 1e6);
        limit.push_back(timedLimit());
        limitOne.push_back(machineLimit(1));
        provider.push_back(providerLimit(cores));
        reader.push_back(readerMBps());
        std::pair<double, double> spread;
        eightStreams(&spread);
        std::printf("  run %d (load %s): encrypted %.0f, sftp %.0f, plain proxy %.0f, static %.0f; limit %.0f "
                    "(one core %.0f), provider %.0f, reader %.0f; 8 streams %.0f MB/s (each %.0f-%.0f; cores: server "
                    "%.2f, nginx %.2f, clients %.2f; processor ms a MB: server %.3f (kernel %.0f %%), library "
                    "%.3f)\n",
                    i + 1, loadAverage(1).c_str(), one.back(), haveSftp ? viaSftp.back() : 0.0, plainProxy.back(),
                    oneStatic.back(), limit.back(), limitOne.back(), provider.back(), reader.back(), eight.back(),
                    spread.first, spread.second, serverCores.back(), nginxCores.back(), clientCores.back(),
                    serverCpuPerMB.back(), serverKernelShare.back() * 100, libraryCpuPerMB.back());
    }
    // Each ratio is the median of the rounds' own ratios (both figures of a round ran within seconds of each other).
    auto ratios = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> r;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
        return median(r);
    };
    std::printf("8 streams: the server on %.2f cores, nginx on %.2f, the clients on %.2f (medians); the server's "
                "processor time a MB %.3f ms (the kernel's %.0f %% of it) against the library's %.3f ms on the "
                "limit's threads: %.2f x\n",
                median(serverCores), median(nginxCores), median(clientCores), median(serverCpuPerMB),
                median(serverKernelShare) * 100, median(libraryCpuPerMB), ratios(serverCpuPerMB, libraryCpuPerMB));
    if (eightOnly) {
        std::printf("8 streams aggregate: %.0f MB/s, ratio to the limit %.2f (target >= 0.8)\n", median(eight),
                    ratios(eight, limit));
        sftp.stop();
        nginx.stop();
        server.stop();
        return ok ? 0 : 2;
    }
    std::printf("machine limit (libgcrypt decrypt + verify in memory on %d threads): %.0f MB/s; one thread %.0f "
                "MB/s\n",
                cores, median(limit), median(limitOne));
    std::printf("provider path (the same frames through VyrnBulkCryptoProvider on %d threads): %.0f MB/s, ratio to "
                "the limit %.2f\n",
                cores, median(provider), ratios(provider, limit));
    std::printf("frame reader in process, one stream: %.0f MB/s, ratio to the limit %.2f (target >= 0.8)\n",
                median(reader), ratios(reader, limit));
    if (haveSftp)
        std::printf("one stream: %.0f MB/s, sftp (aes128-gcm, loopback) %.0f MB/s, ratio %.2f (target >= 1.5)\n",
                    median(one), median(viaSftp), ratios(one, viaSftp));
    std::printf("one stream: %.0f MB/s, nginx proxying the plain file with the stream buffers %.0f MB/s, ratio %.2f "
                "(target >= 0.5); static nginx %.0f MB/s\n",
                median(one), median(plainProxy), ratios(one, plainProxy), median(oneStatic));
    std::printf("8 streams aggregate: %.0f MB/s, ratio to the limit %.2f (target >= 0.8)\n", median(eight),
                ratios(eight, limit));

    // 3. A 1 MiB range in the middle.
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

    // 4. The server's peak RSS under 16 parallel streams: 64 MiB ranges, then the whole file each.
    const qint64 pid = server.processId();
    auto sixteenStreams = [&](qint64 part, bool whole) {
        const qint64 rssBefore = statusKiB(pid, "VmRSS:");
        const qint64 peakBefore = statusKiB(pid, "VmHWM:");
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
        const double mbps = parallelMBps(nginx.port(), encrypted, bearer, 16, part, expect, &ok, whole);
        sampling.store(false);
        sampler.join();
        const qint64 peakAfter = statusKiB(pid, "VmHWM:");
        std::printf("16 streams of %s%lld MiB: %.0f MB/s (load %s); server RSS %lld KiB before, highest sampled %lld "
                    "KiB (growth %.1f MiB), peak RSS %lld -> %lld KiB (target growth < 64 MiB)\n",
                    whole ? "the whole file, " : "", part >> 20, mbps, loadAverage(1).c_str(), rssBefore,
                    peakSeen.load(), double(peakSeen.load() - rssBefore) / 1024.0, peakBefore, peakAfter);
    };
    sixteenStreams(std::min<qint64>(size / 16, 64ll << 20), false);
    sixteenStreams(size, true);
    std::printf("load average at the end: %s", loadAverage().c_str());
    std::printf("%s\n", ok ? "every body was the plain file's bytes" : "SOME ANSWER WAS WRONG OR INCOMPLETE");
    sftp.stop();
    nginx.stop();
    server.stop();
    return ok ? 0 : 2;
}
