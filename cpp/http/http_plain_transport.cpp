// Plain TCP transport. Kept apart from the TLS transport so each stream type is instantiated in a small unit.
#include "http/http_asio_internal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace zhttp::detail {

namespace {

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}

    void handshake(std::function<void(const error_code&)> done) override {
        asio::post(socket_.get_executor(), [done = std::move(done)] { done(error_code{}); });
    }
    void readSome(char* data, std::size_t size, IoHandler done) override {
        socket_.async_read_some(asio::buffer(data, size), std::move(done));
    }
    void write(asio::const_buffer head, asio::const_buffer body, IoHandler done) override {
        const std::array<asio::const_buffer, 2> buffers{head, body};
        asio::async_write(socket_, buffers, std::move(done));
    }
    tcp::socket& socket() override { return socket_; }
    bool isTls() const override { return false; }
    QString peerFingerprint() const override { return {}; }

private:
    tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Transport> makePlainTransport(tcp::socket socket) {
    return std::make_unique<PlainTransport>(std::move(socket));
}

}  // namespace zhttp::detail
