#include "upload/vyrn_final_hash.h"

#include "db/vyrn_db_statement.h"
#include "upload/vyrn_upload_hash.h"
#include "upload/vyrn_upload_internal.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <cerrno>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace upload_detail;

namespace {

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

// The whole-file digest of the first `size` bytes, read with pread so that it can run on a helper thread beside
// the caller's own reads of the same descriptor. A short read leaves the result empty.
QByteArray wholeDigestByPread(int fd, qint64 size)
{
    QByteArray buffer(kIoBlockBytes, Qt::Uninitialized);
    Sha256Stream whole;
    qint64 offset = 0;
    while (offset < size) {
        const qint64 want = qMin(size - offset, kIoBlockBytes);
        qint64 got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, buffer.data() + got, static_cast<size_t>(want - got), offset + got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return QByteArray();
            got += n;
        }
        whole.add(buffer.constData(), got);
        offset += got;
    }
    return whole.finish();
}

// Below this size a second thread costs more than it saves.
constexpr qint64 kParallelDigestMinBytes = 8 * 1024 * 1024;

}  // namespace

bool verifyFinalFileHash(const QSqlDatabase& db, qint64 filePk, const QString& finalPath, QString* sha256,
                         QString* merkleRoot, QString* err)
{
    sha256->clear();
    merkleRoot->clear();
    qint64 size = 0, chunkSize = 0, chunkCnt = 0;
    QString scheme, state, rootClient, rootServer;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT size, chunk_size, chunk_cnt, hash_scheme, manifest_state, COALESCE(merkle_root_client,''), "
            "COALESCE(merkle_root_server,'') FROM task_file WHERE id=?"));
        q->addBindValue(filePk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("final_hash_file_query_failed:") + queryError(q.query()));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("not_found"));
            return false;
        }
        size = q->value(0).toLongLong();
        chunkSize = q->value(1).toLongLong();
        chunkCnt = q->value(2).toLongLong();
        scheme = q->value(3).toString();
        state = q->value(4).toString();
        rootClient = q->value(5).toString();
        rootServer = q->value(6).toString();
    }
    const bool merkle = scheme == QLatin1String("chunk-merkle-v1");
    if (merkle) {
        if (state != QLatin1String("committed") && state != QLatin1String("verified")) {
            setErr(err, QStringLiteral("manifest_not_committed"));
            return false;
        }
    } else if (scheme != QLatin1String("whole-sha256-v0")) {
        setErr(err, QStringLiteral("hash_scheme_unsupported"));
        return false;
    }

    const int fd = ::open(QFile::encodeName(finalPath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setErr(err, QStringLiteral("hash_open_failed"));
        return false;
    }
    FdCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setErr(err, QStringLiteral("hash_open_failed"));
        return false;
    }
    if (st.st_size != size) {
        setErr(err, QStringLiteral("final_size_mismatch"));
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // Blocks of at most 1 MiB feed the chunk's leaf hash (and the whole-file hash), so memory stays at one block
    // per reader whatever the chunk size.
    QByteArray buffer(kIoBlockBytes, Qt::Uninitialized);
    Sha256Stream whole;
    Sha256Stream leaf;
    QList<UploadMerkleChunk> leaves;
    // A Merkle file needs two digests of every byte: the whole-file one runs as a second pass on a helper thread
    // (its own 1 MiB buffer, positional reads of the same descriptor), so the check costs one pass of wall time.
    // Handing each block over instead would pay two thread wake-ups per block, which a busy host makes slow.
    std::future<QByteArray> helper;
    const bool parallel = merkle && size >= kParallelDigestMinBytes;
    if (parallel)
        helper = std::async(std::launch::async, wholeDigestByPread, fd, size);
    qint64 total = 0;
    for (qint64 i = 0; i < chunkCnt; ++i) {
        const qint64 length = storedChunkLength(size, chunkSize, chunkCnt, i);
        if (length < 0) {
            setErr(err, QStringLiteral("hash_read_failed"));
            return false;
        }
        if (merkle)
            leaf.reset();
        qint64 left = length;
        while (left > 0) {
            const qint64 want = qMin(left, kIoBlockBytes);
            const qint64 got = readFully(fd, buffer.data(), want);
            if (got != want) {
                setErr(err, QStringLiteral("hash_read_failed"));
                return false;
            }
            if (!parallel)
                whole.add(buffer.constData(), got);
            if (merkle)
                leaf.add(buffer.constData(), got);
            left -= got;
        }
        total += length;
        if (merkle)
            leaves.append(UploadMerkleChunk{i, length, leaf.finish()});
    }
    // The file may have grown since fstat: one more read must find its end.
    char extra = 0;
    if (total != size || readFully(fd, &extra, 1) != 0) {
        setErr(err, QStringLiteral("final_size_mismatch"));
        return false;
    }
    const QByteArray digest = parallel ? helper.get() : whole.finish();
    if (digest.size() != 32) {
        setErr(err, QStringLiteral("hash_read_failed"));
        return false;
    }
    QString root;
    if (merkle) {
        QString rootErr;
        root = uploadMerkleRoot(size, chunkSize, leaves, &rootErr);
        if (!rootErr.isEmpty() || root.isEmpty() || root != rootClient || root != rootServer) {
            setErr(err, QStringLiteral("merkle_root_mismatch"));
            return false;
        }
    }
    *sha256 = QString::fromLatin1(digest.toHex());
    *merkleRoot = root;
    return true;
}
