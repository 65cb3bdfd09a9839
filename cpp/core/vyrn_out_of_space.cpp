#include "core/vyrn_out_of_space.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/statvfs.h>
#include <unistd.h>

bool isOutOfSpaceErrno(int errorNumber)
{
    return errorNumber == ENOSPC || errorNumber == EDQUOT;
}

bool volumeLacksRoom(const QString& path, qint64 neededBytes)
{
    // The file a write failed on is often gone already (a discarded temporary): its folder, or the nearest
    // folder above it that exists, lies on the same volume.
    QString probe = QFileInfo(path).absoluteFilePath();
    while (!probe.isEmpty() && !QFileInfo::exists(probe)) {
        const QString parent = QFileInfo(probe).absolutePath();
        if (parent == probe)
            return false;
        probe = parent;
    }
    struct statvfs st {};
    if (probe.isEmpty() || ::statvfs(QFile::encodeName(probe).constData(), &st) != 0)
        return false;
    const unsigned long long blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
    const unsigned long long freeBytes = blocks * static_cast<unsigned long long>(st.f_frsize);
    if (st.f_files > 0 && (::geteuid() == 0 ? st.f_ffree : st.f_favail) == 0)
        return true;
    return neededBytes > 0 && freeBytes < static_cast<unsigned long long>(neededBytes);
}

bool writeFailedForSpace(int errorNumber, const QString& path, qint64 neededBytes)
{
    return isOutOfSpaceErrno(errorNumber) || volumeLacksRoom(path, neededBytes);
}
