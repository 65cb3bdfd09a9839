// Assembly of a final file from its chunks plus its whole-file check (assembleFinalFile as finalize calls it,
// then verifyFinalFileHash), against a reference in the same run: one copy_file_range concatenation of the same
// chunks (t_copy) and one OpenSSL SHA-256 pass over the result with 1 MiB reads (t_sha).
//
// Prints ratio = (assembly + verify) / (t_copy + t_sha) per size and scheme (target <= 1.2). On an XFS volume
// with reflink (a loop-mounted image, made when run as root with mkfs.xfs installed) it also prints the clone
// time alone against t_copy (target < 5 %); there t_copy copies through a 1 MiB buffer, because copy_file_range
// on XFS shares extents instead of copying. Sizes: 256 MiB in 4 chunks and 1 GiB in 16 chunks; --quick runs
// 64 MiB in 4 chunks only. --dir DIR puts the plain volume's files there (default: the system temp folder).
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "upload/vyrn_final_assembly.h"
#include "upload/vyrn_final_hash.h"
#include "upload/vyrn_upload_hash.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// Also the block size of the chunk writer and of both reference loops.
constexpr qint64 kMiB = 1024 * 1024;

double seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// Writes the chunk files (pseudo-random bytes) and returns the Merkle root of the content.
QString writeChunks(const VyrnConfig& config, const QString& taskId, qint64 size, int chunks)
{
    // Integer division, so size must be a multiple of chunks or the files fall short of it. The
    // sizes in main fit: 256 / 4 and 1024 / 16 give 64 MiB, 64 / 4 gives 16 MiB.
    const qint64 chunkSize = size / chunks;
    std::vector<char> block(kMiB);
    // A fixed seed gives the same content on every run. It must not be zero, because the
    // shift-and-xor step below turns zero into zero and the chunks would be all zeros.
    quint64 x = 0x9e3779b97f4a7c15ull;
    QList<UploadMerkleChunk> leaves;
    for (int i = 0; i < chunks; ++i) {
        // Node, tenant, task and file id must be the ones that referenceCopy and the assembly call
        // use, or they would look for the chunks elsewhere.
        const QString path = taskChunkPath(config, QStringLiteral("node-b"), QStringLiteral("tenant-1"), taskId,
                                           QStringLiteral("F000001"), i);
        QDir().mkpath(QFileInfo(path).path());
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (qint64 done = 0; done < chunkSize; done += kMiB) {
            for (size_t k = 0; k + 8 <= block.size(); k += 8) {
                // The state runs on across blocks and chunks instead of restarting, so the chunks
                // differ from one another.
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(block.data() + k, &x, 8);
            }
            // Trims the last block when a chunk is not a whole number of MiB.
            const qint64 n = std::min(kMiB, chunkSize - done);
            if (::write(fd, block.data(), size_t(n)) != n)
                std::fprintf(stderr, "chunk write failed\n");
            // Hashes the bytes while they are in memory, so the leaves need no second read of the
            // chunks.
            EVP_DigestUpdate(ctx, block.data(), size_t(n));
        }
        ::close(fd);
        unsigned char digest[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, digest, &len);
        EVP_MD_CTX_free(ctx);
        // The length is given explicitly because a digest may contain zero bytes. QByteArray
        // copies it, which matters as the array is gone after this iteration.
        leaves.append(UploadMerkleChunk{i, chunkSize, QByteArray(reinterpret_cast<char*>(digest), 32)});
    }
    // runCase stores this root in the Merkle row as both the client's and the server's, and it is
    // what the content has to match.
    return uploadMerkleRoot(size, chunkSize, leaves);
}

// copy_file_range moves the bytes in the kernel on ext4; on XFS it shares the extents instead, which is no data
// copy at all, so there the reference copies through a 1 MiB buffer.
double referenceCopy(const VyrnConfig& config, const QString& taskId, int chunks, const QString& target,
                     bool throughBuffer)
{
    // Allocated before the timer starts, so the buffer does not count in t_copy.
    std::vector<char> buffer(kMiB);
    QElapsedTimer t;
    t.start();
    const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < chunks; ++i) {
        const int in = ::open(QFile::encodeName(taskChunkPath(config, QStringLiteral("node-b"),
                                                              QStringLiteral("tenant-1"), taskId,
                                                              QStringLiteral("F000001"), i))
                                  .constData(),
                              O_RDONLY);
        // One pass per call until the chunk is used up: both ways of copying answer 0 at its end.
        for (;;) {
            if (throughBuffer) {
                const ssize_t n = ::read(in, buffer.data(), buffer.size());
                if (n <= 0 || ::write(out, buffer.data(), size_t(n)) != n)
                    break;
                continue;
            }
            // With null offsets the kernel uses and advances the positions of both descriptors, so
            // each chunk lands right behind the one before it. A call may move less than the 1 GiB
            // asked for, hence the loop.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
            if (n <= 0)
                break;
        }
        ::close(in);
    }
    ::close(out);
    return seconds(t);
}

double referenceSha(const QString& path)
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
        // Only the n bytes just read are hashed; the last read may fill the buffer only in part.
        EVP_DigestUpdate(ctx, buffer.data(), size_t(n));
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return seconds(t);
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. With three
// rounds it picks index 1, the middle time, so one slow round does not shift the result.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One volume, one size: alternating rounds of the reference and of ours, medians printed.
bool runCase(const QString& volumeName, const QString& root, qint64 size, int chunks, int rounds, bool bufferCopy)
{
    // Everything of this case lives here and is deleted on every return path. It is declared
    // before the database object, which is therefore destroyed first.
    QTemporaryDir dir(root + QStringLiteral("/bench-XXXXXX"));
    if (!dir.isValid()) {
        std::printf("%s: no working directory under %s\n", qPrintable(volumeName), qPrintable(root));
        return false;
    }
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-b");
    config.dataRoot = dir.path() + QStringLiteral("/data");
    config.dbPath = dir.path() + QStringLiteral("/bench.db");
    const QString taskId = QStringLiteral("TBENCH");
    // The chunks are written once, outside all timings, and every round reads them again.
    const QString merkleRoot = writeChunks(config, taskId, size, chunks);
    VyrnDb db(config);
    QString err;
    if (!db.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return false;
    }
    QSqlQuery q(db.database());
    const qint64 chunkSize = size / chunks;
    bool ok = q.exec(QStringLiteral("INSERT INTO task(id, task_id, created_at, updated_at) VALUES(1,'%1',1,1)").arg(taskId));
    // Two file rows describe the same content under the two hash schemes, so both checks can run
    // on one assembled file. They hang on task row 1 inserted above.
    for (const auto& [pk, scheme] : {std::pair<int, const char*>{1, "chunk-merkle-v1"}, {2, "whole-sha256-v0"}}) {
        q.prepare(QStringLiteral(
            "INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, hash_scheme, "
            "manifest_state, merkle_root_client, merkle_root_server, stage, status, created_at, updated_at) "
            "VALUES(?,1,?,'f',?,?,?,x'00',?,?,?,?,'U','R',1,1)"));
        const bool merkle = pk == 1;
        // The order must follow the nine placeholders. The whole-file row gets null variants, so
        // both of its Merkle roots are NULL.
        for (const QVariant& v : QVariantList{pk, QStringLiteral("F00000%1").arg(pk), size, chunkSize, chunks,
                                              QString::fromLatin1(scheme),
                                              merkle ? QStringLiteral("committed") : QStringLiteral("legacy"),
                                              merkle ? QVariant(merkleRoot) : QVariant(),
                                              merkle ? QVariant(merkleRoot) : QVariant()})
            q.addBindValue(v);
        ok = ok && q.exec();
    }
    if (!ok) {
        std::printf("rows: %s\n", qPrintable(q.lastError().text()));
        return false;
    }
    // Only F000001 is ever assembled; the check of row 2 is pointed at this same path.
    const QString finalPath = taskFinalPath(config, QStringLiteral("node-b"), QStringLiteral("tenant-1"), taskId,
                                            QStringLiteral("F000001"));
    // In the same directory tree as the chunks, so the reference copy stays on the volume being
    // measured.
    const QString refPath = dir.path() + QStringLiteral("/reference");
    std::vector<double> copyT, shaT, asmT, verMerkleT, verWholeT;
    QString method;
    for (int r = 0; r < rounds; ++r) {
        // Reference and assembly alternate within each round, so a drift in the machine's speed
        // touches both sides.
        copyT.push_back(referenceCopy(config, taskId, chunks, refPath, bufferCopy));
        shaT.push_back(referenceSha(refPath));
        // Removed before the assembly, so the reference and the final file do not take up space at
        // the same time.
        QFile::remove(refPath);

        QElapsedTimer t;
        t.start();
        FinalAssembly assembly;
        if (!assembleFinalFile(config, QStringLiteral("node-b"), QStringLiteral("tenant-1"), taskId,
                               QStringLiteral("F000001"), size, chunkSize, chunks, finalPath, false, &assembly,
                               &err)) {
            std::printf("assembly failed: %s\n", qPrintable(err));
            return false;
        }
        asmT.push_back(seconds(t));
        // Kept from the last round, for the report and to decide whether the clone line is
        // printed.
        method = assembly.method;
        QString sha, rootOut;
        t.restart();
        // Key 1 is the chunk-merkle-v1 row. The timer was restarted, so the assembly time is not
        // in it.
        if (!verifyFinalFileHash(db.database(), 1, finalPath, &sha, &rootOut, &err)) {
            std::printf("verify failed: %s\n", qPrintable(err));
            return false;
        }
        verMerkleT.push_back(seconds(t));
        t.restart();
        // Key 2 is the whole-sha256-v0 row, checked against the same file.
        if (!verifyFinalFileHash(db.database(), 2, finalPath, &sha, &rootOut, &err)) {
            std::printf("verify failed: %s\n", qPrintable(err));
            return false;
        }
        verWholeT.push_back(seconds(t));
        // Clears the path, so the next round assembles from nothing again.
        QFile::remove(finalPath);
    }
    const double tc = median(copyT), ts = median(shaT), ta = median(asmT), tm = median(verMerkleT),
                 tw = median(verWholeT);
    // The assembly time enters both ratios. For example copy 0.2 s, SHA 0.6 s, assembly 0.1 s and
    // verify 0.7 s give 0.8 / 0.8 = 1.0.
    std::printf("%s %lld MiB / %d chunks: t_copy %.3f s, t_sha %.3f s | assembly (%s) %.3f s, verify merkle %.3f s, "
                "whole %.3f s | ratio merkle %.2f, whole %.2f (target <= 1.2)\n",
                qPrintable(volumeName), static_cast<long long>(size / kMiB), chunks, tc, ts, qPrintable(method), ta,
                tm, tw, (ta + tm) / (tc + ts), (ta + tw) / (tc + ts));
    // With this method the assembly time is the time of the clone, so it can be set directly
    // against t_copy.
    if (method == QLatin1String("reflink"))
        std::printf("%s %lld MiB: clone alone %.4f s = %.2f %% of t_copy (target < 5 %%)\n", qPrintable(volumeName),
                    static_cast<long long>(size / kMiB), ta, 100.0 * ta / tc);
    // Shows each case as soon as it is done, also when the output goes to a pipe or file.
    std::fflush(stdout);
    // Only setup, assembly or verify failures make a case fail; a missed target is just printed.
    return true;
}

// A sparse XFS image with reflink, loop-mounted while the benchmark runs; empty when that is not possible here.
class XfsImage {
public:
    QString mount(const QString& base, qint64 bytes)
    {
        // With a path list given, only these two directories are searched, not PATH.
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("mkfs.xfs"), {"/usr/sbin", "/sbin"}).isEmpty())
            return QString();
        // Set before the file is created, so the destructor removes the image even when a later
        // step fails.
        image_ = base + QStringLiteral("/xfs.img");
        point_ = base + QStringLiteral("/xfs");
        QFile f(image_);
        // resize only sets the length, so the image takes up disk space as blocks are written to
        // it.
        if (!f.open(QIODevice::WriteOnly) || !f.resize(bytes))
            return QString();
        f.close();
        QDir().mkpath(point_);
        // mount runs only if mkfs.xfs ended with 0. A program that cannot be started gives a
        // negative code, which also counts as failure.
        if (QProcess::execute(QStringLiteral("mkfs.xfs"), {"-q", "-f", "-m", "reflink=1", image_}) != 0 ||
            QProcess::execute(QStringLiteral("mount"), {"-o", "loop", image_, point_}) != 0)
            return QString();
        // Set only after a successful mount, so the destructor never unmounts something this
        // object did not mount.
        mounted_ = true;
        return point_;
    }
    ~XfsImage()
    {
        // Unmount first, then delete the image that backs the mount. By now runCase has removed
        // its own directory inside it.
        if (mounted_)
            QProcess::execute(QStringLiteral("umount"), {point_});
        if (!image_.isEmpty())
            QFile::remove(image_);
    }

private:
    QString image_;
    QString point_;
    bool mounted_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString root = QDir::tempPath();
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        // Takes the next argument as the folder and skips over it. A --dir at the very end has no
        // value and is ignored, as are unknown arguments.
        if (QByteArray(argv[i]) == "--dir" && i + 1 < argc)
            root = QString::fromLocal8Bit(argv[++i]);
        else if (QByteArray(argv[i]) == "--quick")
            quick = true;
    }
    // Must come before the first runCase, which creates its database schema.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    std::vector<std::pair<qint64, int>> sizes;
    if (quick)
        sizes = {{64 * kMiB, 4}};
    else
        sizes = {{256 * kMiB, 4}, {1024 * kMiB, 16}};
    bool ok = true;
    // runCase stands left of the &&, so the remaining sizes still run after a failure while ok
    // stays false.
    for (const auto& [size, chunks] : sizes)
        ok = runCase(QStringLiteral("plain"), root, size, chunks, 3, false) && ok;
    // Declared before the image object, so it is destroyed after it: unmounting and deleting the
    // image come before the removal of this directory.
    QTemporaryDir base(root + QStringLiteral("/xfs-XXXXXX"));
    XfsImage xfs;
    // 4 GiB leaves room for the 1 GiB case, which needs its chunks plus another full copy beside
    // them.
    const QString xfsRoot = base.isValid() ? xfs.mount(base.path(), 4 * 1024 * kMiB) : QString();
    // Skipping the XFS part leaves ok as it is, so a run without root can still succeed.
    if (xfsRoot.isEmpty()) {
        std::printf("xfs: no loop-mounted XFS image (needs root and mkfs.xfs); skipped\n");
    } else {
        for (const auto& [size, chunks] : sizes)
            ok = runCase(QStringLiteral("xfs"), xfsRoot, size, chunks, 3, true) && ok;
    }
    return ok ? 0 : 1;
}
