// The set-up the encrypted download benches share: the real zulvas-drogon with encryption on (the "openssl" back
// end), one signed-in user and one finished task whose one file is a file of random bytes, encrypted where the task
// keeps its cipher copy (4096-byte frames), registered with the content ledger and scanned clean; the plain bytes
// stay in memory and under <data root>/static/plain.bin for the references. Also the machine's limit: the frames
// checked and decrypted in memory on every core.
#pragma once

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

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gcrypt.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench_encrypted {

using Clock = std::chrono::steady_clock;

inline const QString kTaskId = QStringLiteral("T-BENCH");
inline const QString kFileId = QStringLiteral("F000001");

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline bool writeRandomFile(const QString& path, qint64 size, QByteArray* whole)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    whole->resize(size);
    QRandomGenerator rng(12345);
    rng.fillRange(reinterpret_cast<quint32*>(whole->data()), size / 4);
    return f.write(*whole) == size;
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

inline Fetch fetch(quint16 port, const std::string& target, const std::string& headers, qint64 stopAfter = -1,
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

inline std::string rangeHeader(qint64 first, qint64 last)
{
    return "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n";
}

// The user and system time of process `pid` in seconds (with `systemOnly` its system time alone, the kernel's work
// for it); with `children`, also of every process whose parent it is (nginx's workers under its master). 0 when it
// cannot be read.
inline double processorSeconds(qint64 pid, bool children = false, bool systemOnly = false)
{
    auto own = [systemOnly](const QString& statPath, qint64* parent) {
        QFile f(statPath);
        if (!f.open(QIODevice::ReadOnly))
            return 0.0;
        const QByteArray text = f.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // After the name: state, ppid, ..., utime and stime at 12 and 13.
        if (parent)
            *parent = fields.value(1).toLongLong();
        return ((systemOnly ? 0.0 : fields.value(11).toDouble()) + fields.value(12).toDouble()) /
               double(sysconf(_SC_CLK_TCK));
    };
    double seconds = own(QStringLiteral("/proc/%1/stat").arg(pid), nullptr);
    if (children) {
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            entry.toLongLong(&number);
            qint64 parent = 0;
            if (!number)
                continue;
            const double child = own(QStringLiteral("/proc/%1/stat").arg(entry), &parent);
            if (parent == pid)
                seconds += child;
        }
    }
    return seconds;
}

// This process's user and system time in seconds (its client threads while nothing else of it runs), or with
// `children` that of its children that ended and were waited for (a wrk run).
inline double ownProcessorSeconds(bool children = false)
{
    rusage use = {};
    getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); -1 when it cannot be read.
inline qint64 statusKiB(qint64 pid, const char* field)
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

// The server (not yet started), its configuration as the benches' own code needs it, the seeded user's token and
// the file: plain bytes, plain copy, cipher copy and its crypto record.
struct EncryptedTask {
    zulvas_test::ServerProcess server;
    zulvas_test::InitializedConfig init;
    VyrnConfig config;
    QString work;
    QString staticDir;
    QString plainPath;
    QByteArray plain;
    QString token;
    VyrnCryptoFileMeta meta;
    QString cipher;
    qint64 size = 0;

    // The task-download path of the file through the front.
    std::string downloadPath() const
    {
        return "/file-channel/v1/task-download/" + init.corpId.toStdString() + "/" + kTaskId.toStdString() + "/" +
               kFileId.toStdString();
    }
};

// Configures the server with encryption on, seeds the user and the task and encrypts a file of `bytes` random
// bytes. False with the reason in *failure.
inline bool seedEncryptedTask(EncryptedTask* b, qint64 bytes, std::string* failure)
{
    auto fail = [failure](const QString& what) {
        *failure = what.toStdString();
        return false;
    };
    if (!b->server.isValid())
        return fail(QStringLiteral("no temporary folders"));
    b->size = bytes;
    b->work = b->server.workDir();
    const QString work = b->work;
    b->init = zulvas_test::initializeMinimalConfig(b->server, [&](QJsonObject& c) {
        zulvas_test::setConfigValue(c, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(c, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(c, QStringLiteral("crypto.masterKeyPath"), work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(c, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
    });
    const zulvas_test::InitializedConfig& init = b->init;
    if (!init.failure.empty())
        return fail(QStringLiteral("config: %1").arg(QString::fromStdString(init.failure)));
    VyrnConfig& config = b->config;
    config.nodeId = init.nodeId;
    config.dataRoot = b->server.dataRoot();
    config.dbPath = init.dbPath;
    config.tenant.mode = QStringLiteral("single");
    config.tenant.corpId = init.corpId;
    config.crypto.enabled = true;
    config.crypto.bulkProvider = QStringLiteral("openssl");
    config.crypto.masterKeyPath = work + QStringLiteral("/keys/m.json");
    config.storage.controlStatePath = work + QStringLiteral("/state/bench-control.json");

    // The plain file for the reference, and its cipher copy where the task's file keeps it.
    b->staticDir = b->server.dataRoot() + QStringLiteral("/static");
    QDir().mkpath(b->staticDir);
    b->plainPath = b->staticDir + QStringLiteral("/plain.bin");
    if (!writeRandomFile(b->plainPath, bytes, &b->plain))
        return fail(QStringLiteral("could not write %1 bytes").arg(bytes));
    QString err;
    qint64 tenant = 0;
    qint64 alice = 0;
    {
        zulvas_test::TestSql conn(config.dbPath);
        zulvas_test::OrgSeeder seed(conn.db(), init.sessionPepper);
        tenant = seed.tenant(init.corpId);
        alice = seed.user(tenant, init.corpId, QStringLiteral("alice"));
        b->token = seed.tenantSession(alice, tenant, init.corpId);
        if (!seed.error().isEmpty())
            return fail(QStringLiteral("seed: %1").arg(seed.error()));
    }
    {
        VyrnDb handle(config);
        if (!handle.open(&err))
            return fail(QStringLiteral("db: %1").arg(err));
        QSqlDatabase db = handle.database();
        const qint64 taskPk = zulvas_test::insertTestRow(
            db, QStringLiteral("task"),
            {{QStringLiteral("task_id"), kTaskId}, {QStringLiteral("corp_id"), init.corpId},
             {QStringLiteral("tenant_id"), tenant}, {QStringLiteral("local_node"), init.nodeId},
             {QStringLiteral("src_node"), init.nodeId}, {QStringLiteral("creator_user_id"), alice},
             {QStringLiteral("status"), QStringLiteral("F")}, {QStringLiteral("approval_status"), QStringLiteral("approved")},
             {QStringLiteral("created_at"), 1}, {QStringLiteral("updated_at"), 1}},
            &err);
        b->cipher = taskCipherPath(config, init.nodeId, tenantKey(tenant), kTaskId, kFileId);
        QDir().mkpath(QFileInfo(b->cipher).absolutePath());
        VyrnBulkCryptoProvider bulk;
        if (taskPk < 1 || !bulk.load(config.crypto, &err))
            return fail(QStringLiteral("task: %1").arg(err));
        VyrnLocalKeyStore store(&bulk);
        VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
        const auto encryptStart = Clock::now();
        if (!crypto.encryptFile(b->plainPath, b->cipher, config.crypto.masterKeyPath, 4096, &b->meta, &err))
            return fail(QStringLiteral("encrypt: %1").arg(err));
        std::printf("encrypted %lld MiB in %.1f s (set-up, not measured)\n", static_cast<long long>(bytes >> 20),
                    secondsSince(encryptStart));
        const VyrnCryptoFileMeta& meta = b->meta;
        const qint64 filePk = zulvas_test::insertTestRow(
            db, QStringLiteral("task_file"),
            {{QStringLiteral("task_pk"), taskPk}, {QStringLiteral("file_id"), kFileId},
             {QStringLiteral("name"), QStringLiteral("plain.bin")}, {QStringLiteral("size"), bytes},
             {QStringLiteral("sha256_server"), meta.plainSha256}, {QStringLiteral("chunk_size"), 67108864},
             {QStringLiteral("chunk_cnt"), int((bytes + 67108863) / 67108864)},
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
                 {QStringLiteral("file_pk"), filePk}, {QStringLiteral("file_size"), bytes},
                 {QStringLiteral("sha256"), QString()}, {QStringLiteral("status"), QStringLiteral("clean")},
                 {QStringLiteral("engine_version"), QStringLiteral("e1")},
                 {QStringLiteral("signature_version"), QStringLiteral("s1")},
                 {QStringLiteral("signature_db_updated_at"), 1}, {QStringLiteral("scan_started_at"), 1},
                 {QStringLiteral("scan_finished_at"), 1}, {QStringLiteral("updated_at"), 1}},
                &err) > 0;
        if (!seeded)
            return fail(QStringLiteral("file: %1").arg(err));
    }
    VyrnDb::releaseThreadConnections(config.dbPath);
    return true;
}

// MB/s of plain bytes of checking and decrypting the frames in memory on `threads` threads straight on libgcrypt,
// as a C program would: each thread keys one HMAC-SM3 and one SM4-CBC context once, and for each frame writes
// magic, header, IV and cipher text into the MAC, compares it, resets the MAC to its keyed state and decrypts
// into a buffer of its own under the frame's IV. No copy, no allocation, no provider: what the library allows on
// this machine with no reading, scheduling or sending. 0 on a failure.
inline double libraryLimitMBps(const QByteArray& file, int frameSize, qint64 fullFrame, const QByteArray& encKey,
                               const QByteArray& macKey, int threads)
{
    if (!vectorCryptoReady())
        return 0;
    const qint64 magic = yvokMagic().size();
    const qint64 frameCount = (file.size() - magic) / fullFrame;
    const size_t bodyLength = size_t(fullFrame - kYvokFrameHeaderSize);
    std::atomic<bool> good{true};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            gcry_md_hd_t md = nullptr;
            gcry_cipher_hd_t cipher = nullptr;
            if (gcry_md_open(&md, GCRY_MD_SM3, GCRY_MD_FLAG_HMAC) != 0 ||
                gcry_md_setkey(md, macKey.constData(), size_t(macKey.size())) != 0 ||
                gcry_cipher_open(&cipher, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0) != 0 ||
                gcry_cipher_setkey(cipher, encKey.constData(), size_t(encKey.size())) != 0) {
                good = false;
            }
            std::vector<unsigned char> out(bodyLength);
            const qint64 from = frameCount * t / threads;
            const qint64 to = frameCount * (t + 1) / threads;
            for (qint64 i = from; good && i < to; ++i) {
                const char* frame = file.constData() + magic + i * fullFrame;
                const char* iv = frame + 12;
                const char* stored = iv + 16;
                const char* body = stored + 32;
                gcry_md_write(md, yvokMagic().constData(), size_t(magic));
                gcry_md_write(md, frame, 12);
                gcry_md_write(md, iv, 16);
                gcry_md_write(md, body, bodyLength);
                const unsigned char* mac = gcry_md_read(md, GCRY_MD_SM3);
                const bool verified = mac && std::memcmp(mac, stored, 32) == 0;
                gcry_md_reset(md);
                // A full frame's plain text is whole blocks: its padding is one block of sixteens.
                if (!verified || gcry_cipher_setiv(cipher, iv, 16) != 0 ||
                    gcry_cipher_decrypt(cipher, out.data(), bodyLength, body, bodyLength) != 0 ||
                    out[size_t(frameSize)] != 16 || out[bodyLength - 1] != 16)
                    good = false;
            }
            if (md)
                gcry_md_close(md);
            if (cipher)
                gcry_cipher_close(cipher);
        });
    }
    for (std::thread& w : workers)
        w.join();
    const double seconds = secondsSince(start);
    return good ? double(frameCount) * frameSize / seconds / 1e6 : 0;
}

// The frames of the file's first `bytes` plain bytes as they stand in the cipher copy, and the file's content key.
struct FramesInMemory {
    VyrnFramedLayout layout;
    SecureBytes key;
    QByteArray frames;
    QByteArray encKey;
    QByteArray macKey;
};

inline bool loadFramesInMemory(const EncryptedTask& b, qint64 bytes, FramesInMemory* out, QString* err)
{
    VyrnBulkCryptoProvider bulk;
    VyrnLocalKeyStore store(&bulk);
    VyrnFileCryptoService crypto(&bulk, &store, &b.config.crypto);
    QFile c(b.cipher);
    if (!bulk.load(b.config.crypto, err) || !framedLayoutFor(b.size, b.meta.frameSize, &out->layout) ||
        !crypto.unwrapFileKey(b.config.crypto.masterKeyPath, b.meta, &out->key, err) ||
        !c.open(QIODevice::ReadOnly))
        return false;
    out->frames = c.read(yvokMagic().size() + (bytes / b.meta.frameSize) * out->layout.fullFrameBytes);
    out->encKey = out->key.bytes().left(16);
    out->macKey = out->key.bytes().mid(16, 32);
    return true;
}

}  // namespace bench_encrypted
