/*
 * The constructor mounts a tmpfs and the destructor detaches it; in between, fill() uses up the
 * free space through one filler file and release() deletes that file. A setup step that fails
 * leaves mounted_ false and its cause in reason_, and fill(), release() and the destructor then do
 * nothing.
 */
#include "support/small_volume.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

SmallVolume::SmallVolume(const QString& dir, qint64 sizeBytes, int fileNodes) : dir_(QDir(dir).absolutePath())
{
    if (::geteuid() != 0) {
        reason_ = QStringLiteral("not root");
        return;
    }
    if (!QDir().mkpath(dir_)) {
        reason_ = QStringLiteral("cannot create %1").arg(dir_);
        return;
    }
    QByteArray options = QByteArrayLiteral("size=") + QByteArray::number(sizeBytes) + QByteArrayLiteral(",mode=0750");
    if (fileNodes > 0)
        options += QByteArrayLiteral(",nr_inodes=") + QByteArray::number(fileNodes);
    if (::mount("tmpfs", QFile::encodeName(dir_).constData(), "tmpfs", 0, options.constData()) != 0) {
        reason_ = QStringLiteral("mount refused: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    mounted_ = true;
}

SmallVolume::~SmallVolume()
{
    if (!mounted_)
        return;
    release();
    ::umount2(QFile::encodeName(dir_).constData(), MNT_DETACH);
}

QString SmallVolume::fillerPath() const
{
    return dir_ + QStringLiteral("/.filler");
}

qint64 SmallVolume::freeBytes() const
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(dir_).constData(), &st) != 0)
        return -1;
    // Free space is a block count times the block unit: 256 blocks of 4096 bytes give 1048576.
    return qint64(st.f_bfree) * qint64(st.f_frsize);
}

bool SmallVolume::fill(qint64 leaveBytes)
{
    if (!mounted_)
        return false;
    const int fd = ::open(QFile::encodeName(fillerPath()).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return false;
    QByteArray block(4096, 'f');
    // Space is measured again before each 4096-byte append, so with 12288 bytes free and
    // leaveBytes 4096 it takes about two blocks. A short or failed write ends the loop.
    while (freeBytes() > leaveBytes) {
        if (::write(fd, block.constData(), size_t(block.size())) != block.size())
            break;
    }
    ::close(fd);
    return freeBytes() <= leaveBytes;
}

void SmallVolume::release()
{
    if (mounted_)
        QFile::remove(fillerPath());
}
