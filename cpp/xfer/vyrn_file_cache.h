// A parsed file kept between requests, re-read only when the file may have changed.
//
// Each lookup takes one stat() of the path. The kept value is used as long as the file's identity (device, inode),
// size, modification and status-change times (with nanoseconds) are those seen when it was read, and the file had
// already been quiet for a while then: file times advance in coarse steps (one clock tick, or a whole second on
// some file systems), so a file written just before it was read could be rewritten in place with the same size and
// the same times. Such a recent file is read again at every lookup and parsed again only when its bytes differ.
// A file that cannot be opened is never kept: each lookup answers as if it had just been read.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <shared_mutex>

struct VyrnFileKey {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedSec = 0;
    qint64 modifiedNsec = 0;
    qint64 changedSec = 0;
    qint64 changedNsec = 0;
    bool regular = false;

    bool operator==(const VyrnFileKey& other) const;
};

// False when the path cannot be stat()ed.
bool vyrnFileKey(const QString& path, VyrnFileKey* key);

// How long a file must have been unchanged when it was read before its kept value is trusted on the key alone.
constexpr qint64 kVyrnFileQuietNsec = 2'000'000'000;

class VyrnParsedFileCacheBase
{
  public:
    // Turns the file's bytes (at most maxBytes + 1 of them) into the value to keep.
    using Parse = std::function<std::shared_ptr<const void>(const QByteArray& bytes)>;

    // The parsed value of the file, or null when it cannot be opened or read.
    std::shared_ptr<const void> get(const QString& path, qint64 maxBytes, const Parse& parse);

    // Tests only: how many times a file was parsed.
    quint64 parseCount() const;

  private:
    struct Entry {
        VyrnFileKey key;
        QByteArray bytes;
        std::shared_ptr<const void> value;
        bool quiet = false;  // the file had been unchanged for kVyrnFileQuietNsec when it was read
    };
    mutable std::shared_mutex mutex_;
    QHash<QString, Entry> entries_;
    quint64 parses_ = 0;
};

template <typename T> class VyrnParsedFileCache
{
  public:
    std::shared_ptr<const T> get(const QString& path, qint64 maxBytes,
                                 const std::function<std::shared_ptr<const T>(const QByteArray&)>& parse)
    {
        return std::static_pointer_cast<const T>(base_.get(
            path, maxBytes, [&parse](const QByteArray& bytes) -> std::shared_ptr<const void> { return parse(bytes); }));
    }

    quint64 parseCount() const
    {
        return base_.parseCount();
    }

  private:
    VyrnParsedFileCacheBase base_;
};
