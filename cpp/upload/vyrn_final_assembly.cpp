/*
 * Builds a final file out of numbered chunk files, with assembleFinalFile picking the method. A
 * single chunk is copied; any other count first tries to share the chunks' disk extents with the
 * final file and streams their bytes if that fails. Both of those routes must take the chunks in
 * index order, since one sums up its write offset and the other appends. The clone writes straight
 * into finalPath, while the merge works through AtomicOutput and gives finalPath its content only
 * at the commit.
 */
#include "upload/vyrn_final_assembly.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_file_modes.h"
#include "upload/vyrn_storage_copy_probe.h"
#include "upload/vyrn_upload_internal.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace upload_detail;

namespace {

// Owns one descriptor and closes it on every return path. A negative value from a failed open is
// accepted and never closed, so callers test get() first. Copying is deleted because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int openRead(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool mergeChunksIntoFinal(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                          const QString& taskId, const QString& fileId, qint64 fileSize, qint64 chunkSize,
                          int chunkCount, const QString& finalPath, QString* err, bool durable)
{
    QFile::remove(finalPath);
    AtomicOutput output(finalPath);
    if (!output.open()) {
        setErr(err, QStringLiteral("merge_open_final_failed:%1").arg(finalPath));
        return false;
    }
    // Kept outside the loop so that one buffer can serve all chunks.
    QByteArray buffer;
    for (int i = 0; i < chunkCount; ++i) {
        const QString chunkPath = taskChunkPath(config, sourceNode, tenantKey, taskId, fileId, i);
        const Fd chunk(openRead(chunkPath));
        if (chunk.get() < 0) {
            setErr(err, QStringLiteral("merge_open_chunk_failed:%1").arg(chunkPath));
            return false;
        }
        // With fileSize 10, chunkSize 4 and three chunks, the expected lengths are 4, 4 and 2.
        const qint64 expected = storedChunkLength(fileSize, chunkSize, chunkCount, i);
        struct stat st {};
        if (::fstat(chunk.get(), &st) != 0) {
            setErr(err, QStringLiteral("merge_read_chunk_failed:%1").arg(chunkPath));
            return false;
        }
        if (expected >= 0 && st.st_size != expected) {
            setErr(err, QStringLiteral("merge_chunk_size_mismatch:%1").arg(chunkPath));
            return false;
        }
        // The failing side decides which path the error names: the chunk for a read, the final
        // file for a write.
        const CopyFailure failure = appendFileContents(chunk.get(), output.fd(), &buffer);
        if (failure == CopyFailure::Read) {
            setErr(err, QStringLiteral("merge_read_chunk_failed:%1").arg(chunkPath));
            return false;
        }
        if (failure == CopyFailure::Write) {
            setErr(err, QStringLiteral("merge_write_final_failed:%1").arg(finalPath));
            return false;
        }
    }
    if (!output.commit(durable)) {
        setErr(err, QStringLiteral("merge_commit_final_failed:%1").arg(finalPath));
        return false;
    }
    return true;
}

bool reflinkChunksIntoFinal(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                            const QString& taskId, const QString& fileId, qint64 fileSize, qint64 chunkSize,
                            int chunkCount, const QString& finalPath, QString* err)
{
    // O_TRUNC: a stale final file must not lend its old bytes (or its length) to a clone that fails midway.
    const Fd output(::open(QFile::encodeName(finalPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           kContentFileMode));
    if (output.get() < 0) {
        qWarning("final file clone: open %s failed: %s", qUtf8Printable(finalPath), std::strerror(errno));
        setErr(err, QStringLiteral("reflink_failed"));
        return false;
    }
    // Running sum of the lengths cloned so far: chunks of 4, 4 and 2 MiB land at 0, 4 and 8 MiB,
    // and the sum ends at 10 MiB.
    qint64 offset = 0;
    for (int i = 0; i < chunkCount; ++i) {
        const QString chunkPath = taskChunkPath(config, sourceNode, tenantKey, taskId, fileId, i);
        const qint64 length = storedChunkLength(fileSize, chunkSize, chunkCount, i);
        const Fd chunk(openRead(chunkPath));
        // A length of 0 must not reach the ioctl, where it means "up to the end of the source",
        // and a negative one would become a huge unsigned value. errno is meaningful only when the
        // open failed, hence the fixed text otherwise.
        if (chunk.get() < 0 || length < 1) {
            qWarning("final file clone: chunk %s unusable (length %lld): %s", qUtf8Printable(chunkPath),
                     static_cast<long long>(length), chunk.get() < 0 ? std::strerror(errno) : "bad layout");
            setErr(err, QStringLiteral("reflink_failed"));
            return false;
        }
        struct file_clone_range range {};
        range.src_fd = chunk.get();
        range.src_offset = 0;
        range.src_length = static_cast<__u64>(length);
        range.dest_offset = static_cast<__u64>(offset);
        // A chunk file shorter than length makes this call fail, so its size needs no check of its
        // own.
        if (::ioctl(output.get(), FICLONERANGE, &range) != 0) {
            qWarning("final file clone: chunk %d of %s at %lld failed: %s", i, qUtf8Printable(finalPath),
                     static_cast<long long>(offset), std::strerror(errno));
            setErr(err, QStringLiteral("reflink_failed"));
            return false;
        }
        offset += length;
    }
    // With no chunks the loop clones nothing, and this passes only for a fileSize of 0.
    struct stat st {};
    if (::fstat(output.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != fileSize) {
        setErr(err, QStringLiteral("reflink_result_size_mismatch"));
        return false;
    }
    return true;
}

bool assembleFinalFile(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                       const QString& taskId, const QString& fileId, qint64 fileSize, qint64 chunkSize,
                       int chunkCount, const QString& finalPath, bool durable, FinalAssembly* result, QString* err)
{
    *result = FinalAssembly();
    // The caller holds the file's finalize claim: a temporary of the final file is what an earlier run left when
    // its process ended half way, the file's plain bytes in part, and nobody else's.
    AtomicOutput::removeLeftovers(finalPath);
    // Cleared so that a failure here cannot report the errno of an earlier write.
    clearLastWriteErrno();
    if (chunkCount == 1) {
        result->method = QStringLiteral("copy");
        if (copyFileContents(taskChunkPath(config, sourceNode, tenantKey, taskId, fileId, 0), finalPath, err,
                             durable))
            return true;
        result->writeErrno = lastWriteErrno();
        return false;
    }
    // Kept apart from *err, so a failed clone followed by a good merge leaves the caller's error
    // untouched.
    QString reflinkErr;
    if (reflinkChunksIntoFinal(config, sourceNode, tenantKey, taskId, fileId, fileSize, chunkSize, chunkCount,
                               finalPath, &reflinkErr)) {
        result->method = QStringLiteral("reflink");
        return true;
    }
    result->method = QStringLiteral("merge");
    result->reflinkError = reflinkErr;
    QFile::remove(finalPath);
    QString mergeErr;
    // Cleared again so that writeErrno describes the merge alone.
    clearLastWriteErrno();
    if (mergeChunksIntoFinal(config, sourceNode, tenantKey, taskId, fileId, fileSize, chunkSize, chunkCount,
                             finalPath, &mergeErr, durable))
        return true;
    result->writeErrno = lastWriteErrno();
    setErr(err, mergeErr.isEmpty() ? reflinkErr : mergeErr);
    return false;
}
