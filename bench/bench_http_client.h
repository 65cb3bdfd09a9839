// The benchmarks' HTTP client: one keep-alive loopback connection over plain sockets, so that what a benchmark
// measures is the server, not a client library.
#pragma once

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace benchhttp {

// One keep-alive connection; reads exactly one response per request (Content-Length framed).
class Connection {
public:
    // Doesn't report failure itself: ok_ stays false, and every later exchange() returns 0.
    explicit Connection(quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The object owns its descriptor; a copy would close the same one twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The status of one exchange, 0 on a transport failure.
    int exchange(const std::string& request)
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
        // would end the process. A partial send counts as a failure.
        if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return 0;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return 0;
        }
        // Skips the nine characters of "HTTP/1.1 "; atoi stops at the space after the code.
        const int status = std::atoi(buffer_.c_str() + 9);
        size_t length = 0;
        const size_t at = buffer_.find("Content-Length: ");
        // The match must lie before the blank line, or text in the body could be taken for the
        // header. Without the header the body counts as empty.
        if (at != std::string::npos && at < end)
            length = std::strtoull(buffer_.c_str() + at + 16, nullptr, 10);
        while (buffer_.size() < end + 4 + length) {
            if (!fill())
                return 0;
        }
        body_.assign(buffer_, end + 4, length);
        // Removes just this response, so bytes already received beyond it start the next one.
        buffer_.erase(0, end + 4 + length);
        return status;
    }
    // The body of the last response read.
    const std::string& lastBody() const
    {
        return body_;
    }

private:
    // Appends whatever one recv() delivers, which may be part of a header or body, so callers loop
    // until they have enough. False means the peer closed or an error occurred.
    bool fill()
    {
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, size_t(n));
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string buffer_;
    std::string body_;
};

// /health latency over a few keep-alive connections at once, each sending its share of the requests in turn.
struct Latency {
    // Both in microseconds, and 0 when nothing was measured.
    double p50 = 0, p99 = 0;
    int failures = 0;
};

inline Latency measureHealthLatency(quint16 port, int connections, int requests)
{
    using Clock = std::chrono::steady_clock;
    const std::string health = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
    std::vector<std::vector<double>> us(connections);
    std::vector<int> failures(connections, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        // Each thread writes only its own slot of us and failures, and the outer vectors are sized
        // beforehand, so no lock is needed. The index is captured by value because the loop goes
        // on changing it.
        threads.emplace_back([&, i] {
            Connection c(port);
            // Integer division drops the remainder: 1000 requests over 64 connections make 15
            // each, 960 in all.
            for (int n = 0; n < requests / connections; ++n) {
                const auto t0 = Clock::now();
                if (c.exchange(health) != 200)
                    ++failures[i];
                // Failed exchanges are timed as well, so percentiles mean little unless failures
                // is 0.
                us[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::vector<double> all;
    Latency out;
    for (int i = 0; i < connections; ++i) {
        all.insert(all.end(), us[i].begin(), us[i].end());
        out.failures += failures[i];
    }
    // Happens with no connections, or with fewer requests than connections; indexing below needs
    // at least one sample.
    if (all.empty())
        return out;
    std::sort(all.begin(), all.end());
    out.p50 = all[all.size() / 2];
    // The clamp matters for small samples: with 10, ceil(9.9) is 10, one past the last index, so
    // the largest value is taken.
    out.p99 = all[std::min(all.size() - 1, size_t(std::ceil(0.99 * double(all.size()))))];
    return out;
}

// A free loopback port (bound and released again).
inline quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The kernel's choice arrives in network byte order. Nothing reserves the port after the
    // close, so the caller should bind it soon.
    return ntohs(addr.sin_port);
}

// One GET on a fresh connection; the body is read and dropped. Bytes of body received when the answer was 200
// with the whole announced body, else -1.
inline qint64 fetch(quint16 port, const std::string& target, const std::string& headers)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // headers is pasted in just before the closing blank line, so it must be empty or consist of
    // full lines that each end in \r\n.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n" + headers + "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(1 << 20);
    std::string head;
    qint64 body = 0;
    // Stays -1 when no length is announced. The loop then reads until the peer closes, and the
    // result is -1, because body never goes negative.
    qint64 expected = -1;
    bool inBody = false;
    int status = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        if (inBody) {
            body += n;
        } else {
            head.append(buffer.data(), std::size_t(n));
            const std::size_t end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                inBody = true;
                status = std::atoi(head.c_str() + 9);
                const std::size_t at = head.find("Content-Length: ");
                if (at != std::string::npos && at < end)
                    expected = std::strtoll(head.c_str() + at + 16, nullptr, 10);
                // What follows the blank line in the same read is already body: 200 bytes with the
                // blank line at 150 leave 46.
                body = qint64(head.size() - end - 4);
            }
        }
        // Stops at the announced length without waiting for the server to close the connection.
        if (expected >= 0 && body >= expected)
            break;
    }
    ::close(fd);
    // Any other status fails, even a complete 206 answer to a range request.
    return status == 200 && body == expected ? body : -1;
}

// The median of three GETs of `size` bytes, in MB/s; 0 when one failed.
inline double medianMBps(quint16 port, const std::string& target, const std::string& headers, qint64 size)
{
    std::vector<double> rates;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const qint64 got = fetch(port, target, headers);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // size must be the exact body length; one failed or differing transfer gives up the whole
        // measurement.
        if (got != size) {
            std::printf("  %s: transfer failed (%lld of %lld bytes)\n", target.c_str(), got, size);
            return 0;
        }
        // A megabyte is 1,000,000 bytes here, and the time includes connecting: 100,000,000 bytes
        // in 0.5 s is 200 MB/s.
        rates.push_back(double(size) / seconds / 1e6);
    }
    std::sort(rates.begin(), rates.end());
    // Index 1 is the middle only for three runs, so it must change along with the loop count.
    return rates[1];
}

}  // namespace benchhttp
