// Plain TCP transport. Kept apart from the TLS transport so each stream type is instantiated in a small unit.
#include "http/http_asio_internal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>

namespace zhttp::detail {

namespace {

// Carries one connection's bytes over a bare TCP socket, with no encryption step. Reads and normal
// writes go to Asio and report through the given handler, while writeNow sends on the calling
// thread if sendBufferTakesNow expects the kernel to take the whole answer at once.
class PlainTransport final : public Transport {
public:
    explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}

    void handshake(std::function<void(const error_code&)> done) override {
        // Posted, not called directly, so done runs after handshake has returned, as it would
        // after a real handshake.
        asio::post(socket_.get_executor(), [done = std::move(done)] { done(error_code{}); });
    }
    void readSome(char* data, std::size_t size, IoHandler done) override {
        socket_.async_read_some(asio::buffer(data, size), std::move(done));
    }
    void write(asio::const_buffer head, asio::const_buffer body, IoHandler done) override {
        // Head and body go out as one gathered write. Only the buffer descriptors are copied, so
        // the caller keeps the bytes alive until done runs.
        const std::array<asio::const_buffer, 2> buffers{head, body};
        asio::async_write(socket_, buffers, std::move(done));
    }
    bool writeNow(asio::const_buffer head, asio::const_buffer body, error_code& ec) override
    {
        // On false nothing was sent and ec is untouched, so the caller can still use write().
        if (!sendBufferTakesNow(socket_, head.size() + body.size()))
            return false;
        const std::array<asio::const_buffer, 2> buffers{head, body};
        asio::write(socket_, buffers, ec);
        return true;
    }
    tcp::socket& socket() override { return socket_; }
    bool isTls() const override { return false; }
    QString peerFingerprint() const override { return {}; }

private:
    tcp::socket socket_;
};

}  // namespace

bool sendBufferTakesNow(tcp::socket& socket, std::size_t bytes)
{
    // Far above any answer this is meant for; a larger one is written by its I/O loop.
    constexpr std::size_t kLargest = 64 * 1024;
    if (bytes > kLargest)
        return false;
    const int fd = socket.native_handle();
    int unacknowledged = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0)
        return false;
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 || buffer <= 0)
        return false;
    // Linux counts its own bookkeeping in SO_SNDBUF, hence the factor of two: 40000 bytes need a
    // reported size of at least 80000.
    return 2 * bytes <= std::size_t(buffer);
}

std::unique_ptr<Transport> makePlainTransport(tcp::socket socket) {
    return std::make_unique<PlainTransport>(std::move(socket));
}

}  // namespace zhttp::detail
