// A small tmpfs mounted over a test's folder, so that the folder really runs out of space: writes into it fail with
// ENOSPC as on a full disk. Mounting needs root; a test that cannot mount skips and says why. The mount goes when the
// object does (lazily, so that a process still holding a file there does not keep it).
#pragma once

#include <QString>
#include <QtGlobal>

namespace zulvas_test {

class TmpfsMount {
public:
    TmpfsMount() = default;
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // Mounts a tmpfs of `bytes` (rounded up to whole pages by the kernel) over `dir`, which must exist; its
    // contents are hidden while mounted. `inodes` above 0 also bounds its file nodes (files and folders). False
    // with the reason in *why (not root, mount refused).
    bool mount(const QString& dir, qint64 bytes, QString* why, qint64 inodes = 0);
    void unmount();
    bool isMounted() const { return !dir_.isEmpty(); }
    QString dir() const { return dir_; }

    // Writes a file into the mount until the mount is full; its size. remove() frees the room again.
    qint64 fill(const QString& name = QStringLiteral("filler"));
    bool removeFiller(const QString& name = QStringLiteral("filler"));
    // Creates empty files in a folder of the mount until no file node is left; how many.
    int fillInodes(const QString& folder = QStringLiteral("inodes"));

private:
    QString dir_;
};

}  // namespace zulvas_test
