#include "xfer/vyrn_file_cache.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace
{

void fillKey(const struct stat& st, VyrnFileKey* key)
{
    key->device = quint64(st.st_dev);
    key->inode = quint64(st.st_ino);
    key->size = qint64(st.st_size);
    key->modifiedSec = qint64(st.st_mtim.tv_sec);
    key->modifiedNsec = qint64(st.st_mtim.tv_nsec);
    key->changedSec = qint64(st.st_ctim.tv_sec);
    key->changedNsec = qint64(st.st_ctim.tv_nsec);
    key->regular = S_ISREG(st.st_mode);
}

qint64 nanos(qint64 sec, qint64 nsec)
{
    return sec * 1'000'000'000 + nsec;
}

qint64 nowNanos()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_REALTIME, &ts);
    return nanos(qint64(ts.tv_sec), qint64(ts.tv_nsec));
}

// Reads at most maxBytes + 1 bytes of the file and the key of what was read. False when it cannot be opened or read.
bool readFile(const QString& path, qint64 maxBytes, QByteArray* bytes, VyrnFileKey* key)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    fillKey(st, key);
    const qint64 limit = maxBytes + 1;
    QByteArray out;
    out.resize(qsizetype(qMin<qint64>(limit, S_ISREG(st.st_mode) ? qMax<qint64>(st.st_size, 0) + 1 : 65536)));
    qint64 used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used >= limit)
                break;
            out.resize(qsizetype(qMin<qint64>(limit, used * 2 + 4096)));
        }
        const ssize_t got = ::read(fd, out.data() + used, size_t(out.size() - used));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        used += got;
    }
    ::close(fd);
    out.truncate(qsizetype(used));
    *bytes = std::move(out);
    return true;
}

}  // namespace

bool VyrnFileKey::operator==(const VyrnFileKey& other) const
{
    return device == other.device && inode == other.inode && size == other.size && modifiedSec == other.modifiedSec &&
           modifiedNsec == other.modifiedNsec && changedSec == other.changedSec && changedNsec == other.changedNsec &&
           regular == other.regular;
}

bool vyrnFileKey(const QString& path, VyrnFileKey* key)
{
    struct stat st {
    };
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    fillKey(st, key);
    return true;
}

std::shared_ptr<const void> VyrnParsedFileCacheBase::get(const QString& path, qint64 maxBytes, const Parse& parse)
{
    if (path.isEmpty())
        return {};
    VyrnFileKey current;
    if (!vyrnFileKey(path, &current))
        return {};
    if (current.regular) {
        std::shared_lock lock(mutex_);
        const auto it = entries_.constFind(path);
        if (it != entries_.cend() && it->quiet && it->key == current)
            return it->value;
    }

    const qint64 readStart = nowNanos();
    QByteArray bytes;
    VyrnFileKey readKey;
    if (!readFile(path, maxBytes, &bytes, &readKey))
        return {};
    if (!readKey.regular)
        return parse(bytes);  // devices and pipes: nothing to key on
    const qint64 lastChange =
        qMax(nanos(readKey.modifiedSec, readKey.modifiedNsec), nanos(readKey.changedSec, readKey.changedNsec));
    const bool quiet = readStart - lastChange > kVyrnFileQuietNsec;

    std::shared_ptr<const void> value;
    {
        std::shared_lock lock(mutex_);
        const auto it = entries_.constFind(path);
        if (it != entries_.cend() && it->bytes == bytes)
            value = it->value;
    }
    const bool parsed = !value;
    if (parsed)
        value = parse(bytes);
    std::unique_lock lock(mutex_);
    if (parsed)
        ++parses_;
    Entry& entry = entries_[path];
    entry.key = readKey;
    entry.bytes = std::move(bytes);
    entry.value = value;
    entry.quiet = quiet;
    return value;
}

quint64 VyrnParsedFileCacheBase::parseCount() const
{
    std::shared_lock lock(mutex_);
    return parses_;
}
