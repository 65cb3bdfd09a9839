#include "storage/vyrn_mount_table.h"

#include "storage/vyrn_storage_control.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

struct MountEntry {
    dev_t device = 0;
    QString mountPoint;  // as the kernel names it, unescaped
    MountIdentity identity;
};

// The kernel writes a space, tab, newline or backslash of a path as a backslash and three octal digits.
QByteArray unmangled(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        if (c == '\\' && i + 3 < field.size()) {
            const char a = field.at(i + 1), b = field.at(i + 2), d = field.at(i + 3);
            if (a >= '0' && a <= '7' && b >= '0' && b <= '7' && d >= '0' && d <= '7') {
                out.append(char(((a - '0') << 6) | ((b - '0') << 3) | (d - '0')));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    return out;
}

bool parseDeviceNumber(const QByteArray& field, dev_t* device) {
    const qsizetype colon = field.indexOf(':');
    if (colon <= 0)
        return false;
    bool okMajor = false, okMinor = false;
    const uint major = field.left(colon).toUInt(&okMajor);
    const uint minor = field.mid(colon + 1).toUInt(&okMinor);
    if (!okMajor || !okMinor)
        return false;
    *device = makedev(major, minor);
    return true;
}

// One line: "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"; the optional
// fields end at the lone "-". A line that does not parse is skipped, as QStorageInfo skips it.
bool parseLine(const QByteArray& line, MountEntry* entry) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 10)
        return false;
    qsizetype separator = -1;
    for (qsizetype i = 6; i < fields.size(); ++i) {
        if (fields.at(i) == "-") {
            separator = i;
            break;
        }
    }
    if (separator < 0 || separator + 2 >= fields.size())
        return false;
    bool idOk = false;
    fields.at(0).toLongLong(&idOk);
    if (!idOk || !parseDeviceNumber(fields.at(2), &entry->device) || fields.at(3).isEmpty())
        return false;
    const QByteArray mountPoint = unmangled(fields.at(4));
    const QByteArray type = fields.at(separator + 1);
    const QByteArray source = unmangled(fields.at(separator + 2));
    if (mountPoint.isEmpty() || type.isEmpty() || source.isEmpty())
        return false;
    entry->mountPoint = QFile::decodeName(mountPoint);
    entry->identity.found = true;
    entry->identity.mountRoot = QDir::cleanPath(entry->mountPoint);
    entry->identity.device = QString::fromUtf8(source);
    entry->identity.fileSystemType = QString::fromUtf8(type);
    return true;
}

// QStorageInfo's test: the folder holds the path (a whole component of it), or is "/".
bool holds(const QString& mountPoint, const QString& path) {
    return path.startsWith(mountPoint) &&
           (path.size() == mountPoint.size() || path.at(mountPoint.size()) == QLatin1Char('/') ||
            mountPoint.size() == 1);
}

// What the by-uuid folder looked like when the device ids were resolved: a link added, removed or re-pointed
// (udev renames over it) changes the folder's times.
struct FolderStamp {
    bool exists = false;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FolderStamp& o) const {
        return exists == o.exists && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

FolderStamp byUuidStamp() {
    FolderStamp s;
    struct stat st {};
    if (::stat("/dev/disk/by-uuid", &st) == 0) {
        s.exists = true;
        s.inode = st.st_ino;
        s.modified = st.st_mtim;
        s.changed = st.st_ctim;
    }
    return s;
}

class MountTable {
public:
    MountIdentity lookUp(const QString& path, dev_t device) {
        const QMutexLocker lock(&mutex_);
        refreshIfChanged();
        const FolderStamp stamp = byUuidStamp();
        if (!(stamp == stamp_)) {
            stamp_ = stamp;
            deviceIds_.clear();
        }
        if (!readable_) {
            // QStorageInfo without a mount table: the root folder, no device, no type.
            MountIdentity root;
            root.found = true;
            root.mountRoot = QStringLiteral("/");
            root.deviceId = deviceIdOf(root);
            return root;
        }
        const auto single = byDevice_.constFind(device);
        int chosen = single == byDevice_.constEnd() ? -1 : *single;
        if (chosen < 0) {
            // The device is mounted more than once (bind mounts) or its st_dev is not the table's (btrfs
            // subvolumes, overlay): the folder decides, on the path's canonical form.
            char resolved[PATH_MAX];
            if (!::realpath(QFile::encodeName(path).constData(), resolved))
                return {};
            const QString canonical = QFile::decodeName(resolved);
            qsizetype longest = 0;
            for (size_t i = 0; i < entries_.size(); ++i) {
                const QString& point = entries_[i].mountPoint;
                if (holds(point, canonical) && longest < point.size()) {
                    longest = point.size();
                    chosen = int(i);
                }
            }
            if (chosen < 0)
                return {};
        }
        MountIdentity identity = entries_[size_t(chosen)].identity;
        identity.deviceId = deviceIdOf(identity);
        return identity;
    }

    void reset() {
        const QMutexLocker lock(&mutex_);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        loaded_ = false;
        readable_ = false;
        entries_.clear();
        byDevice_.clear();
        deviceIds_.clear();
    }

    static std::atomic<quint64> reads;

private:
    void refreshIfChanged() {
        if (fd_ < 0) {
            fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            loaded_ = false;
        }
        // The first poll after the open reports nothing: the open itself saw the table as it is. Without a
        // descriptor the table is read (as unreadable) and the open tried again on every call.
        if (loaded_ && !mountTableChanged(fd_))
            return;
        load();
    }

    void load() {
        loaded_ = true;
        entries_.clear();
        byDevice_.clear();
        deviceIds_.clear();
        QByteArray text;
        readable_ = fd_ >= 0 && readAll(&text);
        reads.fetch_add(1, std::memory_order_relaxed);
        if (!readable_) {
            // A descriptor that cannot be read again is opened anew on the next call; one that is no longer open
            // (EBADF) is not closed, as its number may already name another file.
            if (fd_ >= 0 && errno != EBADF)
                ::close(fd_);
            fd_ = -1;
            return;
        }
        for (const QByteArray& line : text.split('\n')) {
            MountEntry entry;
            if (!line.isEmpty() && parseLine(line, &entry))
                entries_.push_back(std::move(entry));
        }
        // QStorageInfo reads an empty table as no table.
        readable_ = !entries_.empty();
        for (size_t i = 0; i < entries_.size(); ++i) {
            const auto it = byDevice_.find(entries_[i].device);
            if (it == byDevice_.end())
                byDevice_.insert(entries_[i].device, int(i));
            else
                *it = -1;
        }
        for (auto it = byDevice_.begin(); it != byDevice_.end();) {
            if (*it < 0)
                it = byDevice_.erase(it);
            else
                ++it;
        }
    }

    bool readAll(QByteArray* text) {
        if (::lseek(fd_, 0, SEEK_SET) != 0)
            return false;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            text->append(buffer, n);
        }
    }

    QString deviceIdOf(const MountIdentity& identity) {
        const QString key = identity.device + QLatin1Char('\n') + identity.mountRoot;
        auto it = deviceIds_.constFind(key);
        if (it == deviceIds_.constEnd())
            it = deviceIds_.insert(key, volumeDeviceId(identity.device, identity.mountRoot));
        return *it;
    }

    QMutex mutex_;
    int fd_ = -1;
    bool loaded_ = false;
    bool readable_ = false;
    std::vector<MountEntry> entries_;
    QHash<dev_t, int> byDevice_;  // devices with exactly one mount: the index of its entry
    QHash<QString, QString> deviceIds_;
    FolderStamp stamp_;
};

std::atomic<quint64> MountTable::reads{0};

MountTable& table() {
    static MountTable t;
    return t;
}

}  // namespace

MountIdentity mountIdentityOf(const QString& existingPath, dev_t device) {
    return table().lookUp(existingPath, device);
}

bool mountTableChanged(int fd) {
    pollfd p{fd, POLLPRI, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // A poll that fails says nothing about the table: read it again rather than trust an old copy.
    return n < 0 || (n > 0 && (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0);
}

quint64 mountTableReads() {
    return MountTable::reads.load(std::memory_order_relaxed);
}

void resetMountTableForTesting() {
    table().reset();
}
