#include "xfer/vyrn_file_cache.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace
{

// Reads at most limit bytes of the file into *buffer (whose capacity is kept between calls); *used receives how
// many. False when it cannot be opened or read.
bool readFile(const QString& path, qint64 limit, std::vector<char>* buffer, qint64* used)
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
    // One byte more than the size, so that the end of the file is seen without growing the buffer.
    const qint64 expected = S_ISREG(st.st_mode) ? qMax<qint64>(st.st_size, 0) + 1 : 65536;
    if (qint64(buffer->size()) < qMin(limit, expected))
        buffer->resize(std::size_t(qMin(limit, expected)));
    qint64 got = 0;
    for (;;) {
        if (got >= limit)
            break;
        if (got == qint64(buffer->size()))
            buffer->resize(std::size_t(qMin<qint64>(limit, got * 2 + 4096)));
        const std::size_t room = std::size_t(qMin<qint64>(limit, qint64(buffer->size())) - got);
        const ssize_t n = ::read(fd, buffer->data() + got, room);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    *used = got;
    return true;
}

}  // namespace

std::shared_ptr<const void> VyrnParsedFileCacheBase::get(const QString& path, qint64 maxBytes, const Parse& parse)
{
    if (path.isEmpty())
        return {};
    // Each thread reads into its own buffer; only bytes that differ from the kept ones are copied out.
    thread_local std::vector<char> buffer;
    qint64 used = 0;
    if (!readFile(path, maxBytes + 1, &buffer, &used))
        return {};
    std::shared_ptr<const Entry> kept;
    {
        std::shared_lock lock(mutex_);
        kept = entries_.value(path);
    }
    if (kept && kept->bytes.size() == used &&
        std::memcmp(kept->bytes.constData(), buffer.data(), std::size_t(used)) == 0)
        return kept->value;

    auto entry = std::make_shared<Entry>();
    entry->bytes = QByteArray(buffer.data(), qsizetype(used));
    entry->value = parse(entry->bytes);
    std::shared_ptr<const void> value = entry->value;
    std::unique_lock lock(mutex_);
    ++parses_;
    entries_.insert(path, std::move(entry));
    return value;
}

quint64 VyrnParsedFileCacheBase::parseCount() const
{
    std::shared_lock lock(mutex_);
    return parses_;
}
