// The benchmarks' HTTP client: one keep-alive loopback connection over plain sockets, so that what a benchmark
// measures is the server, not a client library.
#pragma once

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace benchhttp {

// One keep-alive connection; reads exactly one response per request (Content-Length framed).
class Connection {
public:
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
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The status of one exchange, 0 on a transport failure.
    int exchange(const std::string& request)
    {
        if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return 0;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return 0;
        }
        const int status = std::atoi(buffer_.c_str() + 9);
        size_t length = 0;
        const size_t at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < end)
            length = std::strtoull(buffer_.c_str() + at + 16, nullptr, 10);
        while (buffer_.size() < end + 4 + length) {
            if (!fill())
                return 0;
        }
        body_.assign(buffer_, end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return status;
    }
    // The body of the last response read.
    const std::string& lastBody() const
    {
        return body_;
    }

private:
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

}  // namespace benchhttp
