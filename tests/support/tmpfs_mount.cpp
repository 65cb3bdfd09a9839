/*
 * Mounts a tmpfs of limited size over a folder and uses up its bytes or its file nodes on demand.
 * mount() comes first: it stores the path in dir_, from which the other methods build theirs, and
 * an empty dir_ means nothing is mounted.
 */
#include "support/tmpfs_mount.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace zulvas_test {

TmpfsMount::~TmpfsMount()
{
    unmount();
}

bool TmpfsMount::mount(const QString& dir, qint64 bytes, QString* why, qint64 inodes)
{
    if (::geteuid() != 0) {
        *why = QStringLiteral("a full volume needs a tmpfs mount, and mounting needs root");
        return false;
    }
    // Made absolute so that unmount() finds the same folder after a change of working directory.
    const QByteArray target = QDir(dir).absolutePath().toLocal8Bit();
    QByteArray options = QByteArrayLiteral("size=") + QByteArray::number(bytes) + QByteArrayLiteral(",mode=0777");
    if (inodes > 0)
        options += QByteArrayLiteral(",nr_inodes=") + QByteArray::number(inodes);
    if (::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        *why = QStringLiteral("mounting a tmpfs on %1 was refused: %2")
                   .arg(QString::fromLocal8Bit(target), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    dir_ = QString::fromLocal8Bit(target);
    return true;
}

void TmpfsMount::unmount()
{
    // Makes a second call harmless, such as the destructor's after an explicit unmount().
    if (dir_.isEmpty())
        return;
    ::umount2(dir_.toLocal8Bit().constData(), MNT_DETACH);
    dir_.clear();
}

qint64 TmpfsMount::fill(const QString& name)
{
    const QByteArray path = QDir(dir_).filePath(name).toLocal8Bit();
    // O_APPEND makes a repeated call extend the file; the result counts only the bytes of that
    // call.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    static const QByteArray block(64 * 1024, 'f');
    qint64 total = 0;
    // Whole blocks first, then single bytes, so that not even a page is left.
    for (qint64 step : {qint64(block.size()), qint64(4096), qint64(1)}) {
        for (;;) {
            // A short write counts for what it wrote, and the same step is tried again until a
            // write fails.
            const ssize_t n = ::write(fd, block.constData(), size_t(step));
            if (n <= 0)
                break;
            total += n;
        }
    }
    ::fsync(fd);
    ::close(fd);
    return total;
}

int TmpfsMount::fillInodes(const QString& folder)
{
    const QString dir = QDir(dir_).filePath(folder);
    if (!QDir().mkpath(dir))
        return 0;
    // The count is also the next file name. O_EXCL ends the run at a name that exists, so a second
    // call on the same folder returns 0.
    int made = 0;
    for (;;) {
        const QByteArray path = QDir(dir).filePath(QString::number(made)).toLocal8Bit();
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return made;
        ::close(fd);
        ++made;
    }
}

bool TmpfsMount::removeFiller(const QString& name)
{
    return QFile::remove(QDir(dir_).filePath(name));
}

}  // namespace zulvas_test
