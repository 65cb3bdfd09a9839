#include "upload/vyrn_chunk_verify.h"

#include "db/vyrn_db_statement.h"
#include "upload/vyrn_incoming_chunks.h"
#include "upload/vyrn_upload_internal.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace upload_detail;

namespace {

// True with the size for a regular file; false when it is missing or something else.
bool regularFileSize(const QString& path, qint64* size)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = st.st_size;
    return true;
}

struct Leaf {
    bool exists = false;
    qint64 length = 0;
    QString clientHash;
    QString verifiedHash;  // empty when not verified
};

bool readLeaf(const QSqlDatabase& db, qint64 filePk, int chunkIdx, Leaf* leaf, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT chunk_length, client_sha256, COALESCE(verified_sha256,'') FROM task_file_chunk_hash "
        "WHERE file_pk=? AND chunk_idx=?"));
    q->addBindValue(filePk);
    q->addBindValue(chunkIdx);
    if (!q->exec()) {
        setErr(err, QStringLiteral("chunk_hash_query_failed:") + queryError(q.query()));
        return false;
    }
    if (q->next()) {
        leaf->exists = true;
        leaf->length = q->value(0).toLongLong();
        leaf->clientHash = q->value(1).toString();
        leaf->verifiedHash = q->value(2).toString();
    }
    return true;
}

}  // namespace

namespace
{

// From this size on, one thread reads the next blocks of the file while the calling thread hashes the last one, so
// the copy out of the page cache and the hash overlap instead of taking turns. Below it, a thread costs more than it
// saves.
constexpr qint64 kOverlapFromBytes = 8 * kIoBlockBytes;
constexpr int kOverlapSlots = 3;

// Fills buffer from fd: the bytes read (less than the buffer only at the end of the file), or -1.
qint64 readBlock(int fd, QByteArray& buffer)
{
    qint64 filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, static_cast<size_t>(buffer.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        filled += got;
    }
    return filled;
}

bool hashSequential(int fd, Sha256Stream& sha)
{
    QByteArray buffer(kIoBlockBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 got = readBlock(fd, buffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        sha.add(buffer.constData(), got);
    }
}

bool hashOverlapped(int fd, Sha256Stream& sha)
{
    struct Slot {
        QByteArray data{kIoBlockBytes, Qt::Uninitialized};
        qint64 size = 0;  // the bytes read; 0 at the end of the file, -1 after a read error
    };
    Slot slots[kOverlapSlots];
    std::mutex mutex;
    std::condition_variable changed;
    qint64 filled = 0;  // blocks the reader has handed over
    qint64 hashed = 0;  // blocks the hash is done with
    std::thread reader([&] {
        for (qint64 block = 0;; ++block) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return block - hashed < kOverlapSlots; });
            }
            Slot& slot = slots[block % kOverlapSlots];
            slot.size = readBlock(fd, slot.data);
            const bool last = slot.size <= 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                filled = block + 1;
            }
            changed.notify_all();
            if (last)
                return;
        }
    });
    bool ok = true;
    for (qint64 block = 0;; ++block) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return filled > block; });
        }
        const Slot& slot = slots[block % kOverlapSlots];
        if (slot.size <= 0) {
            ok = slot.size == 0;
            break;
        }
        sha.add(slot.data.constData(), slot.size);
        {
            std::lock_guard<std::mutex> lock(mutex);
            hashed = block + 1;
        }
        changed.notify_all();
    }
    reader.join();
    return ok;
}

// Waits until the chunk's bytes and its name are on the disk: the file's data and the directory that holds it (the
// front proxy moves each chunk into place by a rename). An acknowledgement records the chunk as received only after
// this: the client drops its copy on the strength of it. The two syncs run at once, each on a thread of its own, so
// the directory's wait is not added to the data's; they start as soon as the object exists, so the disk writes while
// the caller reads and hashes the chunk.
class ChunkSync
{
  public:
    ChunkSync(int fd, const QString& path)
        : data_([this, fd] { dataSynced_ = retrySync(::fdatasync, fd); }),
          directory_([this, dir = QFile::encodeName(QFileInfo(path).absolutePath())] {
              const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
              if (dirFd < 0)
                  return;
              directorySynced_ = retrySync(::fsync, dirFd);
              ::close(dirFd);
          })
    {
    }
    ChunkSync(const ChunkSync&) = delete;
    ChunkSync& operator=(const ChunkSync&) = delete;
    ~ChunkSync()
    {
        wait();
    }

    // True once both syncs succeeded.
    bool wait()
    {
        if (data_.joinable())
            data_.join();
        if (directory_.joinable())
            directory_.join();
        return dataSynced_ && directorySynced_;
    }

  private:
    static bool retrySync(int (*call)(int), int fd)
    {
        int rc;
        do
            rc = call(fd);
        while (rc != 0 && errno == EINTR);
        return rc == 0;
    }

    bool dataSynced_ = false;
    bool directorySynced_ = false;
    std::thread data_;
    std::thread directory_;
};

// The chunk's SHA-256 in lower-case hex; with makeDurable, the file is also synced (ChunkSync) while it is read and
// hashed, so the disk's wait and the hash overlap. A chunk whose bytes a follower of the proxy's incoming folder
// hashed as they arrived is not read again (VyrnIncomingChunks: that very file, unchanged since).
QString hashChunkFile(const QString& path, bool makeDurable, QString* err)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setErr(err, QStringLiteral("chunk_not_found"));
        return QString();
    }
    std::optional<ChunkSync> sync;
    if (makeDurable)
        sync.emplace(fd, path);
    QByteArray digest = VyrnIncomingChunks::followedHash(fd);
    if (digest.isEmpty()) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        struct stat st {
        };
        const bool large = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kOverlapFromBytes;
        Sha256Stream sha;
        if (large ? hashOverlapped(fd, sha) : hashSequential(fd, sha))
            digest = sha.finish();
    }
    const bool synced = !sync || sync->wait();
    ::close(fd);
    if (digest.size() != 32) {
        setErr(err, QStringLiteral("chunk_read_failed"));
        return QString();
    }
    if (!synced) {
        setErr(err, QStringLiteral("chunk_sync_failed"));
        return QString();
    }
    return QString::fromLatin1(digest.toHex());
}

// ChunkSync for a chunk that is not read.
bool syncChunkPath(const QString& path, QString* err)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setErr(err, QStringLiteral("not_found"));
        return false;
    }
    const bool synced = ChunkSync(fd, path).wait();
    ::close(fd);
    if (!synced)
        setErr(err, QStringLiteral("chunk_sync_failed"));
    return synced;
}

}  // namespace

QString readChunkFile(const QString& path, QString* err)
{
    return hashChunkFile(path, false, err);
}

bool checkChunkHash(const QSqlDatabase& db, qint64 filePk, int chunkIdx, qint64 declaredLength,
                    const QString& declaredSha256, const QString& chunkPath, ChunkHashCheck* check, QString* err)
{
    *check = ChunkHashCheck();
    qint64 size = 0, chunkSize = 0, chunkCnt = 0;
    QString scheme, state;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT size, chunk_size, chunk_cnt, hash_scheme, manifest_state FROM task_file WHERE id=?"));
        q->addBindValue(filePk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("upload_manifest_file_query_failed:") + queryError(q.query()));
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
    }
    if (chunkIdx < 0 || chunkIdx >= chunkCnt) {
        setErr(err, QStringLiteral("not_found"));
        return false;
    }
    const qint64 expected = storedChunkLength(size, chunkSize, chunkCnt, chunkIdx);
    if (expected < 1) {
        setErr(err, QStringLiteral("chunk_length_mismatch"));
        return false;
    }

    if (scheme == QLatin1String("chunk-merkle-v1")) {
        if (state == QLatin1String("legacy")) {
            setErr(err, QStringLiteral("hash_scheme_fields_conflict"));
            return false;
        }
        if (declaredLength != expected) {
            setErr(err, QStringLiteral("chunk_length_mismatch:chunkLength must be %1").arg(expected));
            return false;
        }
        if (!isLeafHashText(declaredSha256)) {
            setErr(err, QStringLiteral("bad_chunk_sha256"));
            return false;
        }
        qint64 onDisk = 0;
        if (!regularFileSize(chunkPath, &onDisk)) {
            setErr(err, QStringLiteral("not_found"));
            return false;
        }
        if (onDisk != expected) {
            setErr(err, QStringLiteral("chunk_length_mismatch:the stored chunk holds %1 bytes, not %2; PUT it again")
                            .arg(onDisk)
                            .arg(expected));
            return false;
        }
        const QString computed = hashChunkFile(chunkPath, true, err);
        if (computed.isEmpty())
            return false;
        if (computed != declaredSha256) {
            setErr(err, QStringLiteral("chunk_hash_mismatch"));
            return false;
        }
        Leaf leaf;
        if (!readLeaf(db, filePk, chunkIdx, &leaf, err))
            return false;
        if (leaf.exists && (leaf.length != expected || leaf.clientHash != declaredSha256 ||
                            (!leaf.verifiedHash.isEmpty() && leaf.verifiedHash != computed))) {
            setErr(err, QStringLiteral("chunk_hash_conflict"));
            return false;
        }
        *check = ChunkHashCheck{true, expected, computed};
        return true;
    }

    if (scheme == QLatin1String("whole-sha256-v0")) {
        if (declaredLength >= 0 || !declaredSha256.isEmpty()) {
            setErr(err, QStringLiteral("hash_scheme_fields_conflict"));
            return false;
        }
        qint64 onDisk = 0;
        if (!regularFileSize(chunkPath, &onDisk)) {
            setErr(err, QStringLiteral("not_found"));
            return false;
        }
        if (onDisk != expected) {
            setErr(err, QStringLiteral("bad_chunk_size"));
            return false;
        }
        if (!syncChunkPath(chunkPath, err))
            return false;
        *check = ChunkHashCheck{false, expected, QString()};
        return true;
    }

    setErr(err, QStringLiteral("hash_scheme_unsupported"));
    return false;
}

bool verifyChunkAgainstManifest(const QSqlDatabase& db, qint64 filePk, int chunkIdx, const ChunkHashCheck& check,
                                QString* err)
{
    if (!check.recordLeaf)
        return true;
    Leaf leaf;
    if (!readLeaf(db, filePk, chunkIdx, &leaf, err))
        return false;
    if (leaf.exists) {
        if (leaf.length != check.length || leaf.clientHash != check.sha256) {
            setErr(err, QStringLiteral("chunk_hash_conflict"));
            return false;
        }
        if (!leaf.verifiedHash.isEmpty()) {
            if (leaf.verifiedHash != check.sha256) {
                setErr(err, QStringLiteral("chunk_hash_conflict"));
                return false;
            }
            return true;
        }
        VyrnStatement q(db, QStringLiteral(
            "UPDATE task_file_chunk_hash SET verified_sha256=?, verified_at={now}, updated_at={now} "
            "WHERE file_pk=? AND chunk_idx=? AND verified_sha256 IS NULL"));
        q->addBindValue(check.sha256);
        q->addBindValue(filePk);
        q->addBindValue(chunkIdx);
        if (!q->exec()) {
            setErr(err, QStringLiteral("chunk_hash_verify_update_failed:") + queryError(q.query()));
            return false;
        }
        if (q->numRowsAffected() != 1) {
            setErr(err, QStringLiteral("chunk_hash_conflict"));
            return false;
        }
        return true;
    }
    // Acknowledged before any batch declared it: the leaf is recorded already verified; the next batch counts it.
    VyrnStatement q(db, QStringLiteral(
        "INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, client_sha256, verified_sha256, "
        "verified_at, created_at, updated_at) VALUES(?,?,?,?,?,{now},{now},{now})"));
    q->addBindValue(filePk);
    q->addBindValue(chunkIdx);
    q->addBindValue(check.length);
    q->addBindValue(check.sha256);
    q->addBindValue(check.sha256);
    if (!q->exec()) {
        setErr(err, QStringLiteral("chunk_hash_verify_insert_failed:") + queryError(q.query()));
        return false;
    }
    return true;
}

bool isChunkVerified(const QSqlDatabase& db, qint64 filePk, int chunkIdx, bool* verified, QString* err)
{
    *verified = false;
    VyrnStatement q(db, QStringLiteral(
        "SELECT f.hash_scheme, EXISTS(SELECT 1 FROM task_file_chunk_hash h WHERE h.file_pk=f.id AND h.chunk_idx=? "
        "AND h.verified_sha256 IS NOT NULL) FROM task_file f WHERE f.id=?"));
    q->addBindValue(chunkIdx);
    q->addBindValue(filePk);
    if (!q->exec()) {
        setErr(err, QStringLiteral("chunk_verified_query_failed:") + queryError(q.query()));
        return false;
    }
    if (!q->next()) {
        setErr(err, QStringLiteral("not_found"));
        return false;
    }
    *verified = q->value(0).toString() == QLatin1String("chunk-merkle-v1") && q->value(1).toInt() == 1;
    return true;
}
