/*
 * Groundwork for hashing and writing upload content: chunk arithmetic, bitmap bits, a SHA-256
 * stream, and output that appears under its final name only once complete. An AtomicOutput is
 * opened, filled through its descriptor, then committed or cancelled, and its destructor cancels
 * whatever is still pending. appendFileContents copies one open descriptor onto another and tells
 * which side failed. Write-side errno values go to a per-thread slot that a later success does not
 * reset.
 */
#include "upload/vyrn_upload_internal.h"

#include "core/vyrn_common.h"
#include "core/vyrn_file_modes.h"
#include "upload/vyrn_upload_hash.h"

#include <QByteArray>
#include <QSqlError>
#include <QSqlQuery>

#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upload_detail {

namespace {

// Per thread, so that outputs written in parallel do not overwrite each other's cause of failure.
thread_local int t_lastWriteErrno = 0;

void noteWriteErrno(int error)
{
    t_lastWriteErrno = error;
}

}  // namespace

int lastWriteErrno()
{
    return t_lastWriteErrno;
}

void clearLastWriteErrno()
{
    t_lastWriteErrno = 0;
}

QString queryError(const QSqlQuery& q)
{
    return sqliteErrorText(q.lastError());
}

bool isLeafHashText(const QString& text)
{
    return isSha256Hex(text) && text == text.toLower();
}

qint64 storedChunkLength(qint64 size, qint64 chunkSize, qint64 chunkCnt, qint64 index)
{
    // With size 10, chunkSize 4 and chunkCnt 3 the last chunk gets 10 - 4 * 2 = 2; with size 7 it
    // would get -1.
    if (index + 1 >= chunkCnt)
        return size - chunkSize * (chunkCnt - 1);
    return chunkSize;
}

bool bitmapBit(const QByteArray& bitmap, qint64 index)
{
    if (index < 0 || index / 8 >= bitmap.size())
        return false;
    // Index 10 reads bit 2 of byte 1. The cast keeps a byte of 0x80 or more from being shifted as
    // a negative number.
    return (static_cast<unsigned char>(bitmap.at(index / 8)) >> (index % 8)) & 1u;
}

void clearBitmapBit(QByteArray* bitmap, qint64 index)
{
    if (index < 0 || index / 8 >= bitmap->size())
        return;
    char& byte = (*bitmap)[index / 8];
    byte = static_cast<char>(static_cast<unsigned char>(byte) & ~(1u << (index % 8)));
}

struct Sha256Stream::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>())
{
    state_->ctx = EVP_MD_CTX_new();
    reset();
}

Sha256Stream::~Sha256Stream()
{
    EVP_MD_CTX_free(state_->ctx);
}

void Sha256Stream::reset()
{
    ok_ = state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}

void Sha256Stream::add(const char* data, qint64 size)
{
    if (ok_ && size > 0)
        ok_ = EVP_DigestUpdate(state_->ctx, data, static_cast<size_t>(size)) == 1;
}

QByteArray Sha256Stream::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1 || length != 32) {
        ok_ = false;
        return QByteArray();
    }
    // A finished context takes no more data, so the stream is not ok after a success either: add()
    // is ignored and a second finish() returns an empty array until reset().
    ok_ = false;
    return QByteArray(reinterpret_cast<const char*>(digest), 32);
}

qint64 readFully(int fd, char* buffer, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer + done, static_cast<size_t>(size - done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

AtomicOutput::AtomicOutput(const QString& target) : target_(target) {}

AtomicOutput::~AtomicOutput()
{
    cancel();
}

bool AtomicOutput::open()
{
    const QByteArray base = QFile::encodeName(target_);
    // A directory in the way can never be replaced by the rename: refuse before writing anything.
    struct stat st {};
    if (::stat(base.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return false;
    // Only a name already taken is worth another random suffix; any other error ends the loop with
    // its errno intact for the note below.
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
        tempPath_ = base + ".tmp." + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        fd_ = ::open(tempPath_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kContentFileMode);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        noteWriteErrno(errno);
        tempPath_.clear();
    }
    return fd_ >= 0;
}

void AtomicOutput::removeLeftovers(const QString& target)
{
    const QFileInfo info(target);
    QDir dir = info.dir();
    const QStringList names = dir.entryList({info.fileName() + QStringLiteral(".tmp.*")},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        dir.remove(name);
}

bool AtomicOutput::commit(bool durable)
{
    if (fd_ < 0)
        return false;
    bool ok = !durable || ::fsync(fd_) == 0;
    if (!ok)
        noteWriteErrno(errno);
    // close() can report a delayed write error, so it fails the commit too; an fsync errno noted
    // before it is kept as the first cause.
    if (::close(fd_) != 0) {
        if (ok)
            noteWriteErrno(errno);
        ok = false;
    }
    // The descriptor is gone whatever close() returned; keeping its number could make cancel()
    // close a file opened later under it.
    fd_ = -1;
    if (ok && ::rename(tempPath_.constData(), QFile::encodeName(target_).constData()) != 0) {
        noteWriteErrno(errno);
        ok = false;
    }
    if (!ok)
        ::unlink(tempPath_.constData());
    tempPath_.clear();
    return ok;
}

void AtomicOutput::cancel()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.isEmpty()) {
        ::unlink(tempPath_.constData());
        tempPath_.clear();
    }
}

namespace {

// copy_file_range gives one errno for both files. Codes about space, size limits or a read-only
// file system can only concern the destination; the rest are put down to the source.
CopyFailure failureSide(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
        noteWriteErrno(error);
        return CopyFailure::Write;
    default:
        return CopyFailure::Read;
    }
}

CopyFailure readWriteCopy(int src, int dst, QByteArray* buffer)
{
    if (buffer->size() < kIoBlockBytes)
        buffer->resize(kIoBlockBytes);
    for (;;) {
        const ssize_t got = ::read(src, buffer->data(), static_cast<size_t>(kIoBlockBytes));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return CopyFailure::Read;
        }
        if (got == 0)
            return CopyFailure::None;
        ssize_t written = 0;
        while (written < got) {
            const ssize_t n = ::write(dst, buffer->constData() + written, static_cast<size_t>(got - written));
            if (n < 0 && errno == EINTR)
                continue;
            // A write returning 0 sets no errno, so EIO is noted for it; treating it as a failure
            // also keeps the loop from spinning.
            if (n <= 0) {
                noteWriteErrno(n < 0 ? errno : EIO);
                return CopyFailure::Write;
            }
            written += n;
        }
    }
}

}  // namespace

CopyFailure appendFileContents(int src, int dst, QByteArray* buffer)
{
    constexpr size_t kStep = size_t(1) << 30;
    bool moved = false;
    for (;;) {
        // Null offsets make the kernel advance both descriptors' own positions, so each round, and
        // the read/write fallback, goes on where the last one stopped.
        const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, kStep, 0);
        if (n > 0) {
            moved = true;
            continue;
        }
        if (n == 0)
            return CopyFailure::None;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || (errno == EINVAL && !moved))
            return readWriteCopy(src, dst, buffer);
        return failureSide(errno);
    }
}

}  // namespace upload_detail
