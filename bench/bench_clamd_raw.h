// The reference clamd client of the antivirus benchmarks: the plainest INSTREAM and VERSION exchanges over a
// blocking Unix socket (128 KiB chunks, the reply read up to its NUL), with nothing else around them.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bench_clamd {

// Returns a connected descriptor that the caller must close, or -1 when the connection fails.
inline int connectUnix(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = path.toUtf8();
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a connection closed by
// clamd into a false result instead of a SIGPIPE that would end the process.
inline bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Stops at the given character or at a NUL. Only the newest block is searched, as the earlier ones
// held neither. The terminator stays in the reply, and a closed connection or an error returns
// what has arrived so far.
inline QByteArray readUntilNul(int fd, char stop = '\0')
{
    QByteArray reply;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, n);
        if (std::memchr(buffer, stop, size_t(n)) || std::memchr(buffer, '\0', size_t(n)))
            break;
    }
    return reply;
}

// One INSTREAM scan; the reply text ("stream: OK" and so on).
inline QByteArray instream(const QString& socketPath, const char* data, qint64 size)
{
    const int fd = connectUnix(socketPath);
    if (fd < 0)
        return QByteArray();
    constexpr qint64 chunk = 131072;
    // Ten bytes: the nine letters and the literal's own NUL, which ends a command that starts with
    // "z".
    bool ok = sendAll(fd, "zINSTREAM", 10);
    for (qint64 at = 0; ok && at < size; at += chunk) {
        const quint32 n = quint32(std::min(chunk, size - at));
        // Big-endian chunk length: 4096 becomes 00 00 10 00. A 64 MiB stream goes out as 512 full
        // chunks, each prefixed 00 02 00 00.
        const unsigned char prefix[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                         static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        ok = sendAll(fd, reinterpret_cast<const char*>(prefix), 4) && sendAll(fd, data + at, n);
    }
    // A chunk of length zero ends the stream; clamd answers only after it.
    static const char end[4] = {0, 0, 0, 0};
    ok = ok && sendAll(fd, end, 4);
    const QByteArray reply = ok ? readUntilNul(fd) : QByteArray();
    ::close(fd);
    return reply;
}

inline QByteArray version(const QString& socketPath)
{
    const int fd = connectUnix(socketPath);
    if (fd < 0)
        return QByteArray();
    const QByteArray reply = sendAll(fd, "VERSION\n", 8) ? readUntilNul(fd, '\n') : QByteArray();
    ::close(fd);
    return reply;
}

}  // namespace bench_clamd
