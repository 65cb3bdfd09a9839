// A parsed file kept between calls, read again at every call.
//
// Each lookup opens the path and reads the file whole (at most maxBytes + 1 bytes). When the bytes are exactly those
// the kept value was parsed from, the kept value is the answer; otherwise they are parsed and the result is kept in
// its place. So every call sees the file as it is at that moment (replaced, rewritten in place within the same
// clock tick, removed), whatever its times say, and only the parse of unchanged bytes is saved.
// A file that cannot be opened or read answers null and leaves the kept value alone.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <shared_mutex>

class VyrnParsedFileCacheBase
{
  public:
    // Turns the file's bytes (at most maxBytes + 1 of them) into the value to keep.
    using Parse = std::function<std::shared_ptr<const void>(const QByteArray& bytes)>;

    // The parsed value of the file as it is now, or null when it cannot be opened or read.
    std::shared_ptr<const void> get(const QString& path, qint64 maxBytes, const Parse& parse);

    // Tests only: how many times a file was parsed.
    quint64 parseCount() const;

  private:
    struct Entry {
        QByteArray bytes;
        std::shared_ptr<const void> value;
    };
    mutable std::shared_mutex mutex_;
    QHash<QString, std::shared_ptr<const Entry>> entries_;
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
