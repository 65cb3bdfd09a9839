// One file's finalize against its raw primitives, on the same files in the same run: a private clamd (its stream and
// file limits raised above the largest file), OpenSSL, the local master key, no archive policy. Files of 64 KiB and
// 8 MiB (one chunk) and 256 MiB (4 x 64 MiB); 1 GiB (16 x 64 MiB) as well with ZULVAS_BENCH_FINALIZE_LARGE=1, or alone
// with ZULVAS_BENCH_FINALIZE_LARGE=only.
// The reference is the sum of t_copy (copy_file_range of the chunks), t_sha (SHA-256 of the final), t_scan (the
// plainest INSTREAM) and t_enc (the framed SM4/HMAC-SM3 loop file to file with both SHA-256s), all straight on the OS
// and OpenSSL. Printed per size: T, the share of each finalize stage, the SQLite commits of the run,
// ratio_seq = T / (t_copy + t_sha + t_scan + t_enc) and, since the encryption runs beside the scan,
// ratio_par = T / max(t_scan, t_enc) (target <= 1.15 from 256 MiB) with the load average, and from 256 MiB T / t_scan
// (target <= 1.1) with the stages before, beside and after the scan; for 64 KiB also the overhead
// T - reference against 3 x (that many commits + one clamd round trip), per run and as the median of five runs. A
// first 64 KiB file is finalized untimed, as the finalize worker's kept connection would have done before: the timed
// runs do not pay for preparing statements.
#include "bench_clamd_raw.h"
#include "bench_finalize_config.h"
#include "bench_timing.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "crypto/vyrn_yvok_file.h"
#include "db/vyrn_db.h"
#include "support/clamd_fixture.h"
#include "support/temp_config.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_finalize.h"
#include "zulvas_test_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kFrame = 4096;
constexpr int kSmallRuns = 5;

int commitCounter(void* counter)
{
    ++*static_cast<long*>(counter);
    return 0;
}

bool writeRandomFile(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 at = 0; at < size; at += block.size()) {
        const qint64 n = std::min<qint64>(block.size(), size - at);
        RAND_bytes(reinterpret_cast<unsigned char*>(block.data()), int(n));
        if (f.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

// t_copy: the chunks into one file, in the kernel.
bool rawCopy(const QStringList& chunks, const QString& target)
{
    const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0)
        return false;
    bool ok = true;
    for (const QString& chunk : chunks) {
        const int in = ::open(QFile::encodeName(chunk).constData(), O_RDONLY);
        ok = in >= 0;
        for (;;) {
            if (!ok)
                break;
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
        }
        if (in >= 0)
            ::close(in);
    }
    ::close(out);
    return ok;
}

// t_sha: SHA-256 of the file in 1 MiB blocks.
bool rawSha(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    QByteArray block(1 << 20, Qt::Uninitialized);
    qint64 n = 0;
    while ((n = f.read(block.data(), block.size())) > 0)
        EVP_DigestUpdate(md, block.constData(), size_t(n));
    unsigned char d[32];
    unsigned int dl = 0;
    EVP_DigestFinal_ex(md, d, &dl);
    EVP_MD_CTX_free(md);
    return n == 0;
}

// t_scan: one INSTREAM of the mapped file.
bool rawScan(const QString& socket, const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    void* map = size > 0 ? ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    if (size > 0 && map == MAP_FAILED)
        return false;
    const QByteArray reply = bench_clamd::instream(socket, static_cast<const char*>(map), size);
    if (map)
        ::munmap(map, size_t(size));
    if (!reply.contains("OK"))
        std::fprintf(stderr, "reference scan: clamd answered \"%s\"\n", reply.trimmed().constData());
    return reply.contains("OK");
}

// t_enc: the framed format straight on OpenSSL, file to file, with the SHA-256 of the plain and of the cipher.
bool rawEncrypt(const QString& plainPath, const QString& cipherPath)
{
    static const char magic[] = "ZULVAYVOK1\n";
    QFile in(plainPath);
    QFile out(cipherPath);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    unsigned char key[48];
    RAND_bytes(key, sizeof key);
    EVP_CIPHER* sm4 = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(hmac);
    char digest[] = "SM3";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(keyed, key + 16, 32, params);
    EVP_MD_CTX* hp = EVP_MD_CTX_new();
    EVP_MD_CTX* hc = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hp, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(hc, EVP_sha256(), nullptr);
    EVP_DigestUpdate(hc, magic, 11);
    bool ok = out.write(magic, 11) == 11;
    constexpr int kBlock = 1 << 20;
    QByteArray plain(kBlock, Qt::Uninitialized);
    QByteArray frames((kBlock / kFrame) * (60 + kFrame + 16), Qt::Uninitialized);
    quint32 index = 0;
    qint64 n = 0;
    while (ok && (n = in.read(plain.data(), kBlock)) > 0) {
        EVP_DigestUpdate(hp, plain.constData(), size_t(n));
        auto* o = reinterpret_cast<unsigned char*>(frames.data());
        qint64 at = 0;
        for (qint64 p = 0; p < n; p += kFrame, ++index) {
            const int len = int(std::min<qint64>(kFrame, n - p));
            unsigned char* frame = o + at;
            RAND_bytes(frame + 12, 16);
            int l1 = 0;
            int l2 = 0;
            EVP_EncryptInit_ex2(c, sm4, key, frame + 12, nullptr);
            EVP_EncryptUpdate(c, frame + 60, &l1, reinterpret_cast<const unsigned char*>(plain.constData()) + p, len);
            EVP_EncryptFinal_ex(c, frame + 60 + l1, &l2);
            const quint32 cl = quint32(l1 + l2);
            const quint32 fields[3] = {index, quint32(len), cl};
            for (int i = 0; i < 3; ++i)
                for (int b = 0; b < 4; ++b)
                    frame[4 * i + b] = uchar(fields[i] >> (24 - 8 * b));
            EVP_MAC_CTX* m = EVP_MAC_CTX_dup(keyed);
            size_t ml = 0;
            EVP_MAC_update(m, reinterpret_cast<const unsigned char*>(magic), 11);
            EVP_MAC_update(m, frame, 28);
            EVP_MAC_update(m, frame + 60, cl);
            EVP_MAC_final(m, frame + 28, &ml, 32);
            EVP_MAC_CTX_free(m);
            at += 60 + cl;
        }
        EVP_DigestUpdate(hc, o, size_t(at));
        ok = out.write(frames.constData(), at) == at;
    }
    unsigned char d[32];
    unsigned int dl = 0;
    EVP_DigestFinal_ex(hp, d, &dl);
    EVP_DigestFinal_ex(hc, d, &dl);
    EVP_MD_CTX_free(hp);
    EVP_MD_CTX_free(hc);
    EVP_MAC_CTX_free(keyed);
    EVP_CIPHER_CTX_free(c);
    EVP_MAC_free(hmac);
    EVP_CIPHER_free(sm4);
    return ok && n == 0 && out.flush();
}

struct Size {
    const char* name;
    qint64 bytes;
    qint64 chunkSize;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The small file's overhead is a few commits and syncs: one run says little on a busy disk, so it is run
    // several times and the median printed as well.
    // ZULVAS_BENCH_FINALIZE_LARGE=only: the warm-up and 1 GiB alone, for repeated runs of the large file.
    const QByteArray large = qgetenv("ZULVAS_BENCH_FINALIZE_LARGE");
    std::vector<Size> sizes{{"warm-up", 64 << 10, 64 << 10}};
    if (large != "only") {
        for (int i = 0; i < kSmallRuns; ++i)
            sizes.push_back({"64KiB", 64 << 10, 64 << 10});
        sizes.push_back({"8MiB", 8 << 20, 8 << 20});
        sizes.push_back({"256MiB", qint64(256) << 20, qint64(64) << 20});
    }
    if (large == "1" || large == "only")
        sizes.push_back({"1GiB", qint64(1) << 30, qint64(64) << 20});

    // ZULVAS_BENCH_FINALIZE_WRITER_THREADS=N: the encryption seals its frames on N threads instead of the default.
    if (const int threads = qEnvironmentVariableIntValue("ZULVAS_BENCH_FINALIZE_WRITER_THREADS"); threads > 0)
        setYvokWriterThreads(threads);
    QTemporaryDir dir;
    // Logs of the bench and of the processes it starts stay in its own folder.
    qputenv("ZULVA_LOG_DIR", QFile::encodeName(dir.filePath(QStringLiteral("log"))));
    zulvas_test::ClamdDaemon clamd({QStringLiteral("StreamMaxLength 2000M"), QStringLiteral("MaxFileSize 2000M"),
                                    QStringLiteral("MaxScanSize 2000M"), QStringLiteral("DisableCache yes")});
    if (!dir.isValid() || !clamd.start()) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(clamd.failure()));
        return 1;
    }
    const QString dataRoot = dir.filePath(QStringLiteral("data"));
    QDir().mkpath(dataRoot);
    QJsonObject json =
        finalizeBenchConfig(dataRoot, dir.filePath(QStringLiteral("keys/m.json")), clamd.socketPath());
    zulvas_test::setConfigValue(json, QStringLiteral("antivirus.timeoutMs"), 600000);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"), dir.filePath(QStringLiteral("state.json")));
    const QString configPath = zulvas_test::writeConfigJson(dir.filePath(QStringLiteral("config.json")), json);
    QString err;
    const VyrnConfig config = loadConfig(configPath, &err);
    if (!err.isEmpty()) {
        std::fprintf(stderr, "configuration: %s\n", qPrintable(err));
        return 1;
    }
    {
        QProcess init;
        init.start(QStringLiteral(ZULVAS_BINARY), {QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        if (!init.waitForFinished(300000) || init.exitCode() != 0) {
            std::fprintf(stderr, "init-db failed: %s\n", init.readAllStandardError().constData());
            return 1;
        }
    }
    VyrnDb handle(config);
    if (!handle.open(&err)) {
        std::fprintf(stderr, "database: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase db = handle.database();
    {
        QSqlQuery q(db);
        q.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) VALUES('%1','B',1,1)")
                   .arg(config.tenant.corpId));
        const qint64 tenantId = q.lastInsertId().toLongLong();
        q.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                              "VALUES('%1',%2,'bench',1,1)")
                   .arg(config.tenant.corpId)
                   .arg(tenantId));
        q.exec(QStringLiteral("CREATE TABLE bench_commit(id INTEGER PRIMARY KEY, v INTEGER)"));
    }
    long commits = 0;
    sqlite3* raw = *static_cast<sqlite3* const*>(db.driver()->handle().data());
    sqlite3_commit_hook(raw, commitCounter, &commits);

    // The cost of one commit on this connection and of one clamd round trip, for the small-file overhead.
    double commitCost = 0;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO bench_commit(v) VALUES(?)"));
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 200; ++i) {
            q.addBindValue(i);
            q.exec();
        }
        commitCost = benchSeconds(t) / 200;
    }
    double roundTrip = 0;
    {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 20; ++i)
            bench_clamd::version(clamd.socketPath());
        roundTrip = benchSeconds(t) / 20;
    }

    std::map<std::string, double> stageSeconds;
    setFinalizeStageTimerForTesting([&stageSeconds](const char* stage, qint64 ns) { stageSeconds[stage] += ns / 1e9; });
    VyrnTaskService tasks(config, db);
    int failures = 0;
    std::vector<double> smallOverheads, smallBudgets;
    for (const Size& s : sizes) {
        const QString content = dir.filePath(QStringLiteral("content-%1").arg(QLatin1String(s.name)));
        if (!writeRandomFile(content, s.bytes)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(content));
            return 1;
        }
        QProcess seed;
        const QJsonObject in{{QStringLiteral("username"), QStringLiteral("bench")},
                             {QStringLiteral("files"),
                              QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("f.bin")},
                                                     {QStringLiteral("chunkSize"), s.chunkSize},
                                                     {QStringLiteral("hashScheme"), QStringLiteral("chunk-merkle-v1")},
                                                     {QStringLiteral("content"), content},
                                                     {QStringLiteral("ready"), true}}}}};
        seed.start(QStringLiteral(ZULVAS_PIPELINE_TOOL),
                   {QStringLiteral("-c"), configPath, QStringLiteral("seed-task"),
                    QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact))});
        seed.waitForFinished(600000);
        const QJsonObject line = QJsonDocument::fromJson(seed.readAllStandardOutput().trimmed()).object();
        const QJsonObject data = line.value(QStringLiteral("data")).toObject();
        const qint64 taskPk = data.value(QStringLiteral("taskPk")).toInteger();
        const QJsonObject file = data.value(QStringLiteral("files")).toArray().at(0).toObject();
        const qint64 filePk = file.value(QStringLiteral("filePk")).toInteger();
        if (!line.value(QStringLiteral("ok")).toBool() || filePk <= 0) {
            std::fprintf(stderr, "seed failed: %s\n", seed.readAllStandardError().constData());
            return 1;
        }
        QFile::remove(content);
        // The reference reads the chunks through links of its own: a finalize that encrypts reclaims the plain
        // chunks at its end.
        QStringList chunks;
        for (int i = 0; i < file.value(QStringLiteral("chunkCnt")).toInt(); ++i) {
            const QString chunk =
                taskChunkPath(config, config.nodeId, tenantKey(data.value(QStringLiteral("tenantId")).toInteger()),
                              data.value(QStringLiteral("taskId")).toString(),
                              file.value(QStringLiteral("fileId")).toString(), i);
            const QString kept = dir.filePath(QStringLiteral("ref-chunk-%1").arg(i));
            QFile::remove(kept);
            if (::link(QFile::encodeName(chunk).constData(), QFile::encodeName(kept).constData()) != 0) {
                std::fprintf(stderr, "cannot link %s\n", qPrintable(chunk));
                return 1;
            }
            chunks << kept;
        }

        stageSeconds.clear();
        commits = 0;
        QElapsedTimer t;
        t.start();
        const bool ok = tasks.finalizePendingFile(taskPk, filePk, &err);
        const double total = benchSeconds(t);
        const long runCommits = commits;
        if (!ok) {
            std::fprintf(stderr, "%s: finalize failed: %s\n", s.name, qPrintable(err));
            // The scan's own reason, which the file's public code does not carry.
            QSqlQuery scan(db);
            scan.prepare(QStringLiteral("SELECT status, COALESCE(reason_code, '') FROM antivirus_scan_record "
                                        "WHERE file_pk=? ORDER BY id DESC LIMIT 1"));
            scan.addBindValue(filePk);
            if (scan.exec() && scan.next())
                std::fprintf(stderr, "%s: last scan record %s %s\n", s.name, qPrintable(scan.value(0).toString()),
                             qPrintable(scan.value(1).toString()));
            ++failures;
            continue;
        }
        if (std::strcmp(s.name, "warm-up") == 0)
            continue;

        const QString rawFinal = dir.filePath(QStringLiteral("raw-final"));
        const QString rawCipher = dir.filePath(QStringLiteral("raw-cipher"));
        t.restart();
        bool rawOk = rawCopy(chunks, rawFinal);
        const double tCopy = benchSeconds(t);
        t.restart();
        rawOk = rawOk && rawSha(rawFinal);
        const double tSha = benchSeconds(t);
        t.restart();
        rawOk = rawOk && rawScan(clamd.socketPath(), rawFinal);
        const double tScan = benchSeconds(t);
        t.restart();
        rawOk = rawOk && rawEncrypt(rawFinal, rawCipher);
        const double tEnc = benchSeconds(t);
        QFile::remove(rawFinal);
        QFile::remove(rawCipher);
        for (const QString& chunk : chunks)
            QFile::remove(chunk);
        if (!rawOk) {
            std::fprintf(stderr, "%s: reference primitives failed (T=%.3fs copy %.3f sha %.3f scan %.3f enc %.3f)\n",
                         s.name, total, tCopy, tSha, tScan, tEnc);
            ++failures;
            continue;
        }
        const double reference = tCopy + tSha + tScan + tEnc;
        std::printf("%-7s T=%.3fs  reference=%.3fs (copy %.3f sha %.3f scan %.3f enc %.3f)  commits=%ld\n", s.name,
                    total, reference, tCopy, tSha, tScan, tEnc, runCommits);
        std::printf("        shares:");
        for (const char* stage : {"prepare", "assemble", "hash", "scan", "encrypt", "commit", "follow_up"})
            std::printf(" %s %.1f%%", stage, 100.0 * stageSeconds[stage] / total);
        const double longer = std::max(tScan, tEnc);
        std::printf("\n        ratio_seq = T / (t_copy+t_sha+t_scan+t_enc) = %.3f\n", total / reference);
        std::printf("        ratio_par = T / max(t_scan, t_enc) = %.3f%s; T / (t_copy+t_sha+max) = %.3f; load %s\n",
                    total / longer, s.bytes >= (qint64(256) << 20) ? "  (target <= 1.15)" : "",
                    total / (tCopy + tSha + longer), benchLoadAverage().c_str());
        if (s.bytes >= (qint64(256) << 20)) {
            // The finalize against the plainest INSTREAM of the same bytes, and where the time beside the scan goes.
            // The whole-file check runs beside clamd's stream: "hash" is its time from the stream's start, "scan" what
            // the stream took after it.
            std::printf("        T / t_scan = %.3f (target <= 1.1); before the scan %.3fs (prepare %.3f assemble %.3f), "
                        "beside it the check %.3fs and the rest of the scan %.3fs, "
                        "after it %.3fs (encrypt %.3f commit %.3f follow_up %.3f)\n",
                        total / tScan, stageSeconds["prepare"] + stageSeconds["assemble"], stageSeconds["prepare"],
                        stageSeconds["assemble"], stageSeconds["hash"], stageSeconds["scan"],
                        stageSeconds["encrypt"] + stageSeconds["commit"] + stageSeconds["follow_up"],
                        stageSeconds["encrypt"], stageSeconds["commit"], stageSeconds["follow_up"]);
        }
        if (s.bytes == (64 << 10)) {
            const double budget = 3 * (double(runCommits) * commitCost + roundTrip);
            std::printf("        overhead T - reference = %.2f ms; 3 x (%ld commits x %.3f ms + clamd round trip "
                        "%.3f ms) = %.2f ms; commits target <= 40\n",
                        (total - reference) * 1e3, runCommits, commitCost * 1e3, roundTrip * 1e3, budget * 1e3);
            smallOverheads.push_back((total - reference) * 1e3);
            smallBudgets.push_back(budget * 1e3);
        }
        std::fflush(stdout);
    }
    if (!smallOverheads.empty())
        std::printf("64KiB   median of %zu runs: overhead %.2f ms, budget %.2f ms (overhead <= budget)\n",
                    smallOverheads.size(), benchMedian(smallOverheads), benchMedian(smallBudgets));
    setFinalizeStageTimerForTesting({});
    sqlite3_commit_hook(raw, nullptr, nullptr);
    return failures == 0 ? 0 : 1;
}
