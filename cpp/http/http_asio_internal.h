// Asio-side internals of the HTTP layer: I/O loops, the byte transport behind a connection, listeners.
// Included only by cpp/http/*.cpp. The connection logic is written once against Transport, so plain and TLS
// streams are each instantiated in their own small unit.
#pragma once

#include "http/http_internal.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <unordered_set>

namespace boost::asio::ssl {
class context;
}

namespace zhttp::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct IoLoop {
    explicit IoLoop(int loopIndex) : index(loopIndex), gate(std::make_shared<LoopGate>()) { gate->ioContext = &ioc; }
    int index;
    asio::io_context ioc{1};
    std::shared_ptr<LoopGate> gate;
    // Open connections of this loop; touched on the loop's thread only.
    std::unordered_set<std::shared_ptr<Connection>> connections;
    // Set once the server stops taking requests (drainConnections); on the loop's thread only, like what follows.
    bool stopping = false;
    // Called once, when the loop is stopping and its last connection has closed.
    std::function<void()> onEmpty;
    std::thread thread;
};

// Byte stream under one connection: a TCP socket, or TLS over it.
class Transport {
public:
    using IoHandler = std::function<void(const error_code&, std::size_t)>;
    virtual ~Transport() = default;
    // TLS handshake; the plain transport completes at once.
    virtual void handshake(std::function<void(const error_code&)> done) = 0;
    virtual void readSome(char* data, std::size_t size, IoHandler done) = 0;
    // Writes both buffers completely (either may be empty).
    virtual void write(asio::const_buffer head, asio::const_buffer body, IoHandler done) = 0;
    // Writes both buffers completely on the calling thread, but only when the socket takes them without waiting
    // for the peer (sendBufferTakesNow); false, with nothing written, when it would not. Any thread may call it
    // while no other operation of this transport is under way or can start.
    virtual bool writeNow(asio::const_buffer head, asio::const_buffer body, error_code& ec) = 0;
    virtual tcp::socket& socket() = 0;
    virtual bool isTls() const = 0;
    // Fingerprint of the verified client certificate (after the handshake); empty without one.
    virtual QString peerFingerprint() const = 0;
};

// Whether `bytes` more fit into the socket's send buffer at once, whatever the peer does: nothing sent earlier is
// still unacknowledged, and the bytes take at most half of the buffer (the kernel counts its own overhead too).
// A peer that stops reading can then make such a write wait for nothing.
bool sendBufferTakesNow(tcp::socket& socket, std::size_t bytes);

std::unique_ptr<Transport> makePlainTransport(tcp::socket socket);
std::unique_ptr<Transport> makeTlsTransport(tcp::socket socket, const std::shared_ptr<asio::ssl::context>& context);

// Server TLS context of the node listener: chain + key, client certificate required and verified against caFile.
std::shared_ptr<asio::ssl::context> makeServerTlsContext(const QString& certificateChainFile,
                                                         const QString& privateKeyFile, const QString& caFile,
                                                         QString* err);

// Both run on the loop's own thread. `admittedPeer` is the peer address the connection was admitted under; the
// connection gives its admission back when it closes.
void startConnection(ServerShared& server, IoLoop& loop, std::unique_ptr<Transport> transport,
                     std::string admittedPeer);
// The server stops taking requests: an idle connection closes now, one with a request under way after its answer
// (which says Connection: close). Returns how many requests are under way; `onEmpty` is called on the loop's
// thread once no connection is left, at once when none is.
std::size_t drainConnections(IoLoop& loop, std::function<void()> onEmpty);
// Closes every connection now; returns how many of them had a request under way.
std::size_t closeAllConnections(IoLoop& loop);

class Listener {
public:
    explicit Listener(asio::io_context& mainContext) : acceptor_(mainContext) {}
    bool open(const QString& host, quint16 port, QString* err);
    void setTls(std::shared_ptr<asio::ssl::context> context) { tls_ = std::move(context); }
    // Accepts until close(); each socket goes to the loop that pickLoop() names.
    void start(ServerShared& server, std::function<IoLoop&()> pickLoop);
    void close();
    quint16 port() const { return port_; }

private:
    void acceptNext();
    tcp::acceptor acceptor_;
    std::shared_ptr<asio::ssl::context> tls_;
    ServerShared* server_ = nullptr;
    std::function<IoLoop&()> pickLoop_;
    std::unique_ptr<asio::steady_timer> retryTimer_;
    LogThrottle acceptFailures_;
    LogThrottle overCap_;
    quint16 port_ = 0;
    bool closed_ = false;
};

}  // namespace zhttp::detail
