/*
 * Copies a file in 64 KiB blocks while hashing it, and repeats database writes that meet a lock.
 * copyArchiveFileWithHash passes each block to the save file and then to a Sha256, checks the
 * finished hash against the expected one, commits, and has archiveFileSha256Hex read the
 * destination back. The retry loop lets archiveBusyError decide by error text whether to run
 * again. Both take one copy of the shared platform hooks at their start, so a replacement made
 * meanwhile affects later calls only.
 */
#include "archive/vyrn_archive_copy.h"

#include "archive/vyrn_archive_records.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_out_of_space.h"
#include "core/vyrn_save_file.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QThread>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace
{

constexpr qint64 kHashBlock = 1048576;
constexpr qint64 kCopyBlock = 65536;
// More than this many bytes written since the last sync forces the next one.
constexpr qint64 kSyncThreshold = 16777215;
constexpr int kSyncPauseMs = 4;

QMutex g_platformMutex;
ArchiveCopyPlatform g_platform;

// Returns a copy, so the lock is held only while copying and the hooks themselves run outside it.
ArchiveCopyPlatform platform()
{
    QMutexLocker lock(&g_platformMutex);
    return g_platform;
}

void sleepMs(const ArchiveCopyPlatform& p, int ms)
{
    if (p.sleepMs)
        p.sleepMs(ms);
    else
        QThread::msleep(static_cast<unsigned long>(ms));
}

int syncDescriptor(const ArchiveCopyPlatform& p, int fd)
{
    if (p.sync)
        return p.sync(fd);
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

// One SHA-256 over blocks, through OpenSSL (the hash runs at disk speed only with its assembly).
class Sha256
{
  public:
    Sha256() : ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
    {
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    }
    void add(const char* data, qint64 size)
    {
        EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(size));
    }
    // Finishing the digest ends the context's use: call this once, after the last add, because
    // OpenSSL takes no more data until a new init. The text is cut to the length OpenSSL reports,
    // 32 bytes for SHA-256, which gives 64 digits.
    QString hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx.get(), digest, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

}  // namespace

void setArchiveCopyPlatformForTesting(const ArchiveCopyPlatform& replacement)
{
    QMutexLocker lock(&g_platformMutex);
    g_platform = replacement;
}

QString archiveFileSha256Hex(const QString& path, QString* err)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *err = QStringLiteral("archive_source_open_failed:%1").arg(path);
        return QString();
    }
    Sha256 hash;
    QByteArray buffer(kHashBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), kHashBlock);
        // A read of 0 bytes counts as the end only when the file reports no error; otherwise the
        // hash of a partly read file would be returned as if it were whole.
        if (got < 0 || (got == 0 && file.error() != QFileDevice::NoError)) {
            *err = QStringLiteral("archive_source_read_failed:%1").arg(file.errorString());
            return QString();
        }
        if (got == 0)
            break;
        hash.add(buffer.constData(), got);
    }
    return hash.hex();
}

bool copyArchiveFileWithHash(const QString& sourcePath, const QString& destinationPath, const QString& expectedSha256,
                             QString* sourceSha256Out, QString* destinationSha256Out, const ArchiveCopyPacer* pacer,
                             QString* err, bool* committed)
{
    if (committed)
        *committed = false;
    const ArchiveCopyPlatform p = platform();
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(err, QStringLiteral("archive_source_open_failed:%1").arg(sourcePath));
    if (!ensureArchiveParentDir(destinationPath, err))
        return false;

    // The temporary file lies beside the destination and replaces it only on commit; an uncommitted save file
    // removes its temporary when it goes out of scope.
    QSaveFile out(destinationPath);
    // With the fallback on, Qt could write straight into the destination when it cannot create the
    // temporary, and a failed copy would leave that file damaged.
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(err, QStringLiteral("archive_copy_open_failed:%1").arg(out.errorString()));

    // A write that failed for want of room on the archive volume is told by its error number, or by the room left
    // against what the rest of the copy needed, so that the archive waits for space instead of failing the file.
    const qint64 sourceSize = source.size();
    qint64 written = 0;
    const auto writeFailure = [&](int errorNumber, const QString& text) {
        // The remaining need is at least 1, since a source that grew after its size was taken can
        // make the difference zero or negative. With 100000 bytes and one full block written, it
        // is 34464.
        if (writeFailedForSpace(errorNumber, destinationPath, qMax<qint64>(sourceSize - written, 1)))
            return fail(err, QStringLiteral("archive_storage_space_insufficient:") + text);
        return fail(err, text);
    };

    Sha256 hash;
    QByteArray buffer(kCopyBlock, Qt::Uninitialized);
    qint64 sinceSync = 0;
    while (!source.atEnd()) {
        const qint64 got = source.read(buffer.data(), kCopyBlock);
        if (got < 0)
            return fail(err, QStringLiteral("archive_source_read_failed:%1").arg(source.errorString()));
        if (got == 0)
            break;
        if (pacer && *pacer) {
            QString paceErr;
            if (!(*pacer)(got, &paceErr))
                return fail(err,
                            paceErr.isEmpty() ? QStringLiteral("archive_rate_limit_runtime_unavailable") : paceErr);
        }
        if (p.writeFault) {
            const QString injected = p.writeFault(written);
            if (!injected.isEmpty())
                return fail(err, QStringLiteral("archive_copy_write_failed:%1").arg(injected));
        }
        if (out.write(buffer.constData(), got) != got) {
            // Taken first, because errorString and the building of the text may change errno.
            const int writeErrno = errno;
            return writeFailure(writeErrno, QStringLiteral("archive_copy_write_failed:%1").arg(out.errorString()));
        }
        hash.add(buffer.constData(), got);
        written += got;
        sinceSync += got;
        // Full blocks add up to 16777216 bytes at the 256th, one over the threshold, so that block
        // is the first to be followed by a sync.
        if (sinceSync <= kSyncThreshold)
            continue;
        // Bounded dirty data: the kernel never holds more than 16 MiB of this copy unwritten.
        if (!out.flush()) {
            const int flushErrno = errno;
            return writeFailure(flushErrno, QStringLiteral("archive_copy_flush_failed:%1").arg(out.errorString()));
        }
        const int fd = out.handle();
        if (fd < 0)
            return fail(err, QStringLiteral("archive_copy_sync_handle_unavailable"));
        // fdatasync covers only what the kernel already holds, hence the flush before it. A full
        // volume may first show here, as file systems can allocate space late, so this error goes
        // through writeFailure too.
        const int syncErr = syncDescriptor(p, fd);
        if (syncErr != 0)
            return writeFailure(syncErr, QStringLiteral("archive_copy_sync_failed:%1").arg(syncErr));
        sleepMs(p, kSyncPauseMs);
        sinceSync = 0;
    }

    // The source was hashed while it was copied: a mismatch drops the save file before it replaces anything.
    const QString sourceSha256 = hash.hex();
    if (!expectedSha256.isEmpty() && expectedSha256 != sourceSha256)
        return fail(err, QStringLiteral("archive_source_hash_mismatch"));
    if (!commitSaveFile(out)) {
        const int commitErrno = errno;
        return writeFailure(commitErrno, QStringLiteral("archive_copy_commit_failed:%1").arg(out.errorString()));
    }
    if (committed)
        *committed = true;
    source.close();

    QString verifyErr;
    const QString destinationSha256 =
        p.verifyHash ? p.verifyHash(destinationPath, &verifyErr) : archiveFileSha256Hex(destinationPath, &verifyErr);
    if (destinationSha256.isEmpty())
        return fail(err, verifyErr);
    // The hash outputs are written only past this check, so a failed call leaves them as they
    // were.
    if (destinationSha256 != sourceSha256)
        return fail(err, QStringLiteral("archive_hash_mismatch"));
    *sourceSha256Out = sourceSha256;
    if (destinationSha256Out)
        *destinationSha256Out = destinationSha256;
    return true;
}

bool archiveBusyError(const QString& text)
{
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("database is locked")) ||
           lower.contains(QLatin1String("database table is locked")) ||
           lower.contains(QLatin1String("database is busy"));
}

// op may run up to 120 times, so a run that failed on a lock has to leave nothing that spoils the
// next one.
bool retryArchiveWriteOnBusy(const QString& label, const std::function<bool(QString* err)>& op, QString* err)
{
    const ArchiveCopyPlatform p = platform();
    int pauseMs = 100;
    QString last;
    for (;;) {
        QString opErr;
        if (op(&opErr))
            return true;
        last = opErr.isEmpty() ? label : opErr;
        if (!archiveBusyError(last))
            return fail(err, last);
        // The pause starts at 100, grows by 50 and reaches 1000 at the 19th run; the cap holds the
        // sleep there while pauseMs climbs on as the run counter. It hits 6100 after the 120th
        // run, when the sleeps add up to about 111 seconds.
        sleepMs(p, qMin(pauseMs, 1000));
        pauseMs += 50;
        if (pauseMs >= 6100)
            break;
    }
    return fail(err, last.isEmpty() ? QStringLiteral("%1:database is locked").arg(label) : last);
}
