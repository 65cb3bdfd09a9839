// The chunk check of an acknowledgement (checkChunkHash on a 64 MiB "chunk-merkle-v1" chunk: row read, size
// check, one streamed SHA-256 of the file, leaf lookup) against a raw OpenSSL SHA-256 of the same file with 1 MiB
// reads in the same run. Prints throughput ratio = t_raw / t_check (target >= 0.9). --size-mib N changes the chunk.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "upload/vyrn_chunk_verify.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Compares checkChunkHash with a bare SHA-256 loop over the same file. main writes one chunk of
// pseudo-random bytes, hashes it once for the expected digest, and inserts the task rows that the
// check reads. Seven rounds then time both sides in turn, and the medians give the ratio.
constexpr qint64 kMiB = 1024 * 1024;

// The time covers the buffer, the open, all reads and the digest, but not the hex conversion. The
// result is 64 lowercase hex digits, which main compares with the digest from checkChunkHash.
QString rawSha(const QString& path, double* secondsOut)
{
    QElapsedTimer t;
    t.start();
    std::vector<char> buffer(kMiB);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        // Hashes only the n bytes just read, since a read may return less than the buffer holds.
        EVP_DigestUpdate(ctx, buffer.data(), size_t(n));
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    *secondsOut = double(t.nsecsElapsed()) / 1e9;
    return QString::fromLatin1(QByteArray(reinterpret_cast<char*>(digest), 32).toHex());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 sizeMiB = 64;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--size-mib")
            sizeMiB = QByteArray(argv[i + 1]).toLongLong();
    }
    const qint64 size = sizeMiB * kMiB;
    // Declared before db, so the database is closed before the directory is removed.
    QTemporaryDir dir;
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-b");
    config.dataRoot = dir.path() + QStringLiteral("/data");
    config.dbPath = dir.path() + QStringLiteral("/bench.db");
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    VyrnDb db(config);
    QString err;
    if (!dir.isValid() || !db.initFreshSchema(&err)) {
        std::printf("set-up failed: %s\n", qPrintable(err));
        return 1;
    }
    const QString chunk = dir.path() + QStringLiteral("/000000");
    {
        std::vector<char> block(kMiB);
        // A xorshift generator with a fixed start value: the bytes are the same in every run and
        // do not repeat from one MiB to the next. The start value must not be 0, because the
        // generator would then stay at 0.
        quint64 x = 0x2545f4914f6cdd1dull;
        const int fd = ::open(QFile::encodeName(chunk).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (qint64 done = 0; done < size; done += kMiB) {
            for (size_t k = 0; k + 8 <= block.size(); k += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(block.data() + k, &x, 8);
            }
            if (::write(fd, block.data(), block.size()) != qint64(block.size()))
                return 1;
        }
        ::close(fd);
    }
    double ignored = 0;
    // This untimed pass also brings the file into the page cache before the first round.
    const QString sha = rawSha(chunk, &ignored);
    QSqlQuery q(db.database());
    // The file has a single chunk as large as itself, so chunk 0 covers it completely. The fixed
    // ids match the 1 passed to checkChunkHash.
    if (!q.exec(QStringLiteral("INSERT INTO task(id, task_id, created_at, updated_at) VALUES(1,'T',1,1)")) ||
        !q.exec(QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                               "chunk_bitmap, hash_scheme, manifest_state, stage, status, created_at, updated_at) "
                               "VALUES(1,1,'F000001','f',%1,%1,1,x'00','chunk-merkle-v1','building','U','W',1,1)")
                    .arg(size))) {
        std::printf("rows: %s\n", qPrintable(q.lastError().text()));
        return 1;
    }
    std::vector<double> raw, check;
    // Alternating the two sides spreads slow changes in the machine's speed over both.
    for (int round = 0; round < 7; ++round) {
        double t = 0;
        rawSha(chunk, &t);
        raw.push_back(t);
        QElapsedTimer timer;
        timer.start();
        ChunkHashCheck result;
        // Comparing the digest ensures that the timed call really hashed the file.
        if (!checkChunkHash(db.database(), 1, 0, size, sha, chunk, &result, &err) || result.sha256 != sha) {
            std::printf("check failed: %s\n", qPrintable(err));
            return 1;
        }
        check.push_back(double(timer.nsecsElapsed()) / 1e9);
    }
    std::sort(raw.begin(), raw.end());
    std::sort(check.begin(), check.end());
    // With seven sorted values, index 3 is the median. A raw time of 0.045 s against 0.050 s gives
    // 0.90.
    const double r = raw[raw.size() / 2], c = check[check.size() / 2];
    std::printf("ack hash %lld MiB: raw SHA-256 %.4f s (%.0f MiB/s), checkChunkHash %.4f s (%.0f MiB/s), "
                "ratio %.2f (target >= 0.9)\n",
                static_cast<long long>(sizeMiB), r, double(sizeMiB) / r, c, double(sizeMiB) / c, r / c);
    return 0;
}
